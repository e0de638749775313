/*
 * Sorts file-system failures by errno and words them in Chinese for the user. The two checks, for
 * a full and for a read-only device, choose the long text, which names the device's folder, and
 * the type name of the error that carries that text. Other codes get no long text, only the short
 * one.
 */
#include "application/scenes/unwritable_device.h"

#include "util/fs.h"
#include "util/text.h"

#include <cerrno>

namespace corvalen::application {

namespace {

// A value is an errno only in these two categories; the same number in another category may mean
// something unrelated, so it does not match.
bool is_errno(const std::error_code& code, int value) {
  return (code.category() == std::generic_category() || code.category() == std::system_category()) &&
         code.value() == value;
}

}  // namespace

bool out_of_space(const std::error_code& code) { return is_errno(code, ENOSPC) || is_errno(code, EDQUOT); }

bool read_only(const std::error_code& code) { return is_errno(code, EROFS); }

// Change::fail takes an empty result as its cue to use device_failure_text, so a case added here
// replaces the short text there.
QString unwritable_text(const std::error_code& code, const std::filesystem::path& root, bool unfinished) {
  const QString where = fs::from_path(root);
  if (out_of_space(code)) {
    return unfinished ? QStringLiteral("设备空间已满，场景变更没能记完（歌曲都还在，没有删除）：") + where +
                            QStringLiteral("。请先在设备上腾出一些空间，再点左栏警告图标继续或回滚")
                      : QStringLiteral("设备空间已满，设备上没有改动：") + where +
                            QStringLiteral("。请先在设备上删除一些不需要的文件、腾出空间后再试");
  }
  if (read_only(code)) {
    return unfinished ? QStringLiteral(
                            "设备变成只读的了（写保护已打开，或以只读方式挂载），场景变更没能做完（歌曲都还"
                            "在，没有删除）：") +
                            where + QStringLiteral("。请关闭写保护或重新插好设备后，点左栏警告图标继续或回滚")
                      : QStringLiteral("设备是只读的（写保护已打开，或以只读方式挂载），设备上没有改动：") + where +
                            QStringLiteral("。请关闭写保护或重新插好设备后再试");
  }
  return {};
}

QString device_failure_text(const std::system_error& e) {
  const std::error_code& code = e.code();
  if (out_of_space(code)) return QStringLiteral("设备空间已满");
  if (read_only(code)) return QStringLiteral("设备是只读的");
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case EACCES:
      case EPERM: return QStringLiteral("没有访问权限");
      case EIO: return QStringLiteral("读写设备出错");
      case ENAMETOOLONG: return QStringLiteral("文件名过长");
      case EEXIST: return QStringLiteral("同名文件已存在");
      case ENOENT: return QStringLiteral("文件已不在设备上");
      case ENODEV:
      case ENXIO: return QStringLiteral("设备已断开");
      default: break;
    }
  }
  return QStringLiteral("系统错误：") + QString::fromStdString(code.message());
}

// The text is built once and kept as UTF-8, so the pointer from what() stays valid as long as this
// object.
UnwritableDeviceError::UnwritableDeviceError(const std::system_error& cause, const std::filesystem::path& root,
                                             bool unfinished)
    : std::system_error(cause.code(), cause.what()),
      text_(text::to_utf8(unwritable_text(cause.code(), root, unfinished))) {}

// A code that is not out of space counts as read-only, so construct this only after one of the two
// checks holds, as said_when_unwritable does.
const char* UnwritableDeviceError::type_name() const noexcept {
  return out_of_space(code()) ? "DeviceFullError" : "DeviceReadOnlyError";
}

}  // namespace corvalen::application

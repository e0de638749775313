#include "cli/doctor_command.h"

#include "cli/device_commands.h"
#include "conversion/ncm.h"
#include "devices/custom.h"
#include "devices/discovery.h"
#include "base/logging_setup.h"
#include "providers/platform/service_launch.h"
#include "util/fs.h"
#include "util/repr.h"
#include "base/version.h"

#include <QProcess>
#include <QtGlobal>

#include <qrencode.h>
#include <taglib/taglib.h>

namespace corvalen::cli {
namespace {

constexpr int64_t DOCTOR_LOG_TAIL_BYTES = 1 << 20;

QString runtime_line() {
  return QStringLiteral("运行时   : C++20 GCC %1.%2.%3, Qt %4, %5")
      .arg(QString::number(__GNUC__), QString::number(__GNUC_MINOR__), QString::number(__GNUC_PATCHLEVEL__),
           QString::fromLatin1(qVersion()), platform_tag());
}

// The Node.js releases the shipped NetEase API server runs on in this project's tests (Debian
// 12's own and the current long-term one), and the oldest one its packages ask for.
constexpr const char* NODE_TESTED = "Node 18、20";
constexpr const char* NODE_ASKED = "20.19";

// What `node --version` says ("v18.19.0"); empty when it says nothing within a few seconds.
QString node_version(const std::filesystem::path& node) {
  QProcess p;
  p.setProgram(fs::from_path(node));
  p.setArguments({QStringLiteral("--version")});
  p.setStandardInputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  p.start();
  if (!p.waitForFinished(5000)) {
    p.kill();
    p.waitForFinished(1000);
    return {};
  }
  const QString version = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && version.startsWith('v') ? version : QString();
}

// The Node.js the NetEase API server would run on, and the server itself.
void print_api_server_lines() {
  namespace platform = providers::platform;
  const std::optional<std::filesystem::path> node = platform::find_node();
  if (!node) {
    print(
        QStringLiteral("Node.js  : 未找到（网易云 API 服务不可用；它以 %1 测试）").arg(QString::fromUtf8(NODE_TESTED)));
  } else {
    const QString version = node_version(*node);
    print(QStringLiteral("Node.js  : %1 %2（网易云 API 服务以 %3 测试；其依赖包要求 %4 或更新）")
              .arg(version.isEmpty() ? QStringLiteral("版本未知") : version, fs::from_path(*node),
                   QString::fromUtf8(NODE_TESTED), QString::fromUtf8(NODE_ASKED)));
  }
  const std::optional<std::filesystem::path> app = platform::find_app();
  print(QStringLiteral("API 服务 : ") +
        (app ? fs::from_path(*app) : QStringLiteral("未找到（网易云 API 服务不可用）")));
}

}  // namespace

int cmd_doctor(const Args&) {
  const std::filesystem::path log_dir = setup_logging({std::nullopt, DEBUG});

  print(QStringLiteral("corvalen ") + QString::fromUtf8(version));
  print(QStringLiteral("构建     : ") + build_id());
  print(runtime_line());
  print(QStringLiteral("数据库   : ") + fs::from_path(db_path()));
  print(QStringLiteral("日志目录 : ") + fs::from_path(log_dir));
  const std::optional<QString> converter = conversion::find_converter();
  print(QStringLiteral("NCM转换器: ") + converter.value_or(QStringLiteral("未找到（NCM 转换不可用）")));
  const QStringList custom = devices::load_custom_paths();
  QString custom_line = QStringLiteral("自定义设备: %1 个").arg(custom.size());
  if (!custom.isEmpty()) custom_line += QStringLiteral("（") + custom.join(QStringLiteral(", ")) + QStringLiteral("）");
  print(custom_line);
  print(QStringLiteral("标签库   : TagLib %1.%2.%3")
            .arg(QString::number(TAGLIB_MAJOR_VERSION), QString::number(TAGLIB_MINOR_VERSION),
                 QString::number(TAGLIB_PATCH_VERSION)));
  print(QStringLiteral("UI框架   : Qt ") + QString::fromLatin1(qVersion()));
  const char* qr_version = QRcode_APIVersionString();
  print(QStringLiteral("二维码   : libqrencode ") +
        (qr_version && *qr_version ? QString::fromLatin1(qr_version) : QStringLiteral("?")));
  print_api_server_lines();

  print();
  print(QStringLiteral("--- 设备发现 ---"));
  const std::vector<devices::DiscoveredDevice> found = devices::discover(cli_discover_options());
  if (found.empty()) {
    print(QStringLiteral("未发现可移动设备。检查："));
    print(QStringLiteral("  1. 小米骨传导2 是否用原装磁吸线连接（普通 C-to-C 不通电不识别）"));
    print(QStringLiteral("  2. 文件管理器里是否出现耳机的磁盘（以耳机存储的卷标显示），而不只是便携设备 XIAOMI"));
    print(QStringLiteral("  3. 机身拨动开关是否在本地播放档"));
  }
  for (const devices::DiscoveredDevice& d : found) {
    print(QStringLiteral("  [") + d.device_key + QStringLiteral("] ") + d.mount_path + QStringLiteral(" 卷标=") +
          repr(d.label) + QStringLiteral(" fs=") + d.filesystem);
    print(QStringLiteral("      容量=%1 可用=%2 可写=%3 备注=%4")
              .arg(QString::number(d.total_bytes), QString::number(d.free_bytes),
                   d.writable ? QStringLiteral("True") : QStringLiteral("False"), repr(PyValue(d.notes))));
  }

  print();
  print(QStringLiteral("最近错误日志（") + fs::from_path(log_dir) + QStringLiteral("/corvalen.log）:"));
  // Only the log's tail is read: a log grown large costs the diagnosis nothing.
  const QStringList lines = recent_lines(std::nullopt, 20, QStringLiteral("ERROR"), DOCTOR_LOG_TAIL_BYTES);
  print(lines.isEmpty() ? QStringLiteral("  （无）") : lines.join('\n'));
  return EXIT_OK;
}

void register_doctor_commands(Parser& parser) {
  parser.add_command(Rank::DOCTOR, "doctor", "环境诊断：依赖、数据位置、设备发现与最近的错误",
                     [](Parser& p, CLI::App& cmd) { p.set_function(cmd, &cmd_doctor); });
}

}  // namespace corvalen::cli

/*
 * Takes pasted share text, recognises the playlist in it and imports it on a detached thread while
 * the dialog stays usable. on_import checks the text and _begin_import starts the worker, which
 * gets copies of all it needs and reports once through a bridge object's signal. That signal is
 * queued to the dialog's thread, where _on_done shows the result and allows the next import. One
 * import runs at a time per dialog, guarded by _busy.
 */
#include "ui/platforms/share_import_dialog.h"

#include "application/import/playlist_import.h"
#include "base/logging_setup.h"
#include "providers/platform/errors.h"
#include "providers/platform/local_service.h"
#include "providers/platform/redact.h"
#include "ui/common/theme.h"
#include "ui/common/wrapped_text.h"
#include "util/errors.h"
#include "util/repr.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <pthread.h>
#include <thread>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui.share_import"); }

using application::playlist_share::ShareRef;
using providers::platform::redact;

const QString IMPORT_TIP = QStringLiteral("导入分享链接中的公开歌单（无需登录）");
const QString NOT_RECOGNISED =
    QStringLiteral("没有识别出歌单链接。请粘贴完整链接（music.163.com/playlist?id=…）或整段分享文本。");

// The import of one shared playlist, on its own thread; it touches no widget.
void run_import(std::filesystem::path db_path, QString base_url, ShareRef ref,
                std::shared_ptr<providers::platform::ApiService> service, std::shared_ptr<_Bridge> bridge) {
  // An exception leaving a thread's function would end the program, so failures are caught here
  // and reported as a result.
  try {
    QString resolved = base_url;
    if (service) {
      // The second value has two meanings: the reason when the service is not available, the
      // address to use when it is. Without a service the given address is used unchanged.
      const auto [ok, info] = service->ensure_running(base_url);
      if (!ok) {
        Q_EMIT bridge->done(false, QStringLiteral("内置服务不可用：") + info, -1);
        return;
      }
      resolved = info;
    }
    // Shared with the importer, because after the import it is still asked which songs were not
    // returned.
    auto provider = std::make_shared<application::playlist_share::ShareProvider>(resolved, ref);
    application::PlaylistImporter importer(db_path, provider);
    const auto metas = importer.list_playlists();
    // A share names a single playlist, so the first entry is the one to import; an empty list has
    // to be stopped here, before front() is called on it.
    if (metas.empty()) throw std::runtime_error("分享歌单为空");
    const application::ImportResult result = importer.import_playlist(metas.front());
    QString text = QStringLiteral("已导入《%1》：共 %2 首，匹配 %3，未匹配 %4")
                       .arg(result.name)
                       .arg(result.total)
                       .arg(result.matched)
                       .arg(result.unmatched);
    // The songs the platform left out are named, or the count would pass for the whole playlist.
    if (const QString left_out = application::playlist_share::missing_text(result, provider->not_returned());
        !left_out.isEmpty())
      text += QStringLiteral("，") + left_out;
    // Emitted from the worker while the receiver lives on the dialog's thread, so Qt queues the
    // call and widgets are touched only there. The failure paths send -1, which stands for no
    // playlist.
    Q_EMIT bridge->done(true, text, result.playlist_id);
  } catch (const std::exception& e) {
    log().error("分享歌单导入失败: %s", redact(failure_text(e)));
    Q_EMIT bridge->done(false,
                        providers::platform::with_unreachable_hint(QStringLiteral("导入失败：") + failure_text(e),
                                                                   providers::platform::platform_unreachable(e)),
                        -1);
  }
}

}  // namespace

ShareImportDialog::ShareImportDialog(const std::filesystem::path& db_path, const QString& base_url, QWidget* parent,
                                     std::shared_ptr<providers::platform::ApiService> service)
    : QDialog(parent), _db_path(db_path), _base_url(base_url), _service(std::move(service)) {
  const Theme& t = current_theme(this);
  setObjectName(QStringLiteral("shareImportDialog"));
  setWindowTitle(QStringLiteral("从分享链接导入歌单"));
  setMinimumWidth(520);
  setStyleSheet(dialog_qss(t));

  _hint = new QLabel(QStringLiteral("粘贴平台分享出来的链接或整段文字（网易云歌单链接/榜单链接）。公开歌单无需登录。"),
                     this);
  _hint->setWordWrap(true);
  _hint->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(t.text_muted).arg(t.font_small));
  _input = new QLineEdit(this);
  _input->setObjectName(QStringLiteral("shareImportInput"));
  _input->setPlaceholderText(QStringLiteral("https://music.163.com/playlist?id=… 或整段分享文本"));
  _btn_import = new QPushButton(QStringLiteral("导入"), this);
  _btn_import->setObjectName(QStringLiteral("shareImportButton"));
  _btn_import->setToolTip(IMPORT_TIP);
  _btn_close = new QPushButton(QStringLiteral("关闭"), this);
  _status = wrapped_label(QStringLiteral("等待粘贴分享内容"), this);  // names and failure texts
  _status->setObjectName(QStringLiteral("shareImportStatus"));

  // Return and the button share this wrapper, which keeps exceptions from escaping into Qt's event
  // loop.
  const auto guarded = [this] {
    try {
      on_import();
    } catch (const std::exception& e) {
      log().error("分享歌单导入处理失败: %s", redact(e));
    }
  };
  connect(_input, &QLineEdit::returnPressed, this, guarded);
  connect(_btn_import, &QPushButton::clicked, this, guarded);
  // Closing does not stop a running import: the worker holds its own copies and carries on.
  connect(_btn_close, &QPushButton::clicked, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(12);
  layout->addWidget(_hint);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addWidget(_input, 1);
  row->addWidget(_btn_import);
  layout->addLayout(row);
  layout->addWidget(_status);
  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(8);
  bottom->addStretch(1);
  bottom->addWidget(_btn_close);
  layout->addLayout(bottom);
}

QString ShareImportDialog::status_text() const { return written_text(*_status); }

void ShareImportDialog::set_text(const QString& text) { _input->setText(text); }

void ShareImportDialog::on_import() {
  log().info("UI 点击: 分享歌单导入");
  // Disabling the button is not enough, since Return in the input field still leads here.
  if (_busy) {
    log().info("分享歌单导入已在进行中，忽略重复点击");
    return;
  }
  const QString raw = _input->text().trimmed();
  const auto ref = application::playlist_share::parse_share_text(raw);
  if (!ref) {
    set_wrapped_text(*_status, NOT_RECOGNISED);
    // The paste may carry anything the user copied: only its masked start reaches the log.
    log().warning("分享歌单解析失败（未识别链接）: %s", repr(redact(raw.left(120))));
    return;
  }
  // Recognised but refused before _begin_import, so the dialog stays ready for another link.
  if (ref->platform == QLatin1String("qq")) {
    set_wrapped_text(*_status, application::playlist_share::QQ_NOT_SUPPORTED);
    log().info("分享歌单: QQ 音乐链接已识别（id=%s），本轮暂不支持", ref->playlist_id);
    return;
  }
  _begin_import(*ref);
}

void ShareImportDialog::_begin_import(const ShareRef& ref) {
  // Set before the thread starts and cleared in _on_done, together with the button and its
  // tooltip.
  _busy = true;
  _btn_import->setEnabled(false);
  _btn_import->setToolTip(QStringLiteral("正在导入，完成后可再次导入"));
  set_wrapped_text(*_status, QStringLiteral("正在读取网易云歌单 ") + ref.playlist_id +
                                 QStringLiteral("（首次会启动内置平台服务，约 5 秒）…"));
  // Not a Qt child: the thread keeps its share, and deleteLater runs it down on this thread.
  _bridge = std::shared_ptr<_Bridge>(new _Bridge, [](_Bridge* b) { b->deleteLater(); });
  // Becomes null when the dialog is destroyed, so the handler can tell that nobody is left to show
  // the result.
  QPointer<ShareImportDialog> self(this);
  connect(_bridge.get(), &_Bridge::done, this, [self](bool ok, const QString& message, qint64 playlist_id) {
    if (!self) return;
    try {
      self->_on_done(ok, message, playlist_id);
    } catch (const std::exception& e) {
      log().error("分享歌单导入处理失败: %s", redact(e));
    }
  });
  // std::thread copies its arguments and run_import takes them by value, so the worker holds no
  // reference into the dialog and may outlive it.
  std::thread worker(run_import, _db_path, _base_url, ref, _service, _bridge);
  // Has to come before detach, after which the thread object no longer has a handle. Linux allows
  // 15 characters for the name; this one has 12.
  pthread_setname_np(worker.native_handle(), "share-import");
  worker.detach();  // the program's exit does not wait for an import
}

// Runs on the dialog's thread for success and failure alike, and makes the dialog ready again
// before anything else.
void ShareImportDialog::_on_done(bool ok, const QString& message, qint64 playlist_id) {
  _busy = false;
  _btn_import->setEnabled(true);
  _btn_import->setToolTip(IMPORT_TIP);
  set_wrapped_text(*_status, message);
  log().info("分享歌单导入结果: ok=%s %s", ok ? QStringLiteral("True") : QStringLiteral("False"), redact(message));
  // Comes last, so whoever handles the signal finds the dialog idle with its result already shown.
  // The id check keeps the -1 placeholder from being announced as a playlist.
  if (ok && playlist_id >= 0) Q_EMIT imported(playlist_id);
}

}  // namespace corvalen::ui

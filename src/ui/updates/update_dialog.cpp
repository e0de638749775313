/*
 * Takes one offered update from announcement to hand-over. The constructor builds the widgets from
 * the manifest, the primary button starts a download task, and a finished download leads to
 * _confirm_install, which starts the updater and emits install_requested. _zip_path decides what
 * the primary button does: unset means download, set means install. _cancel is a flag shared
 * between the dialog and the running download. Closing hides the window at once, but while the
 * task host is still busy the real close waits for _on_download_finished.
 */
#include "ui/updates/update_dialog.h"

#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "ui/common/dialogs.h"
#include "ui/tasks/task_host.h"
#include "ui/common/theme.h"
#include "ui/common/wrapped_text.h"
#include "ui/tasks/workers.h"
#include "util/errors.h"
#include "util/fs.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <climits>
#include <cstdlib>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

using providers::platform::redact;

// An absent source and an empty one give the same "unknown" label; a key outside the three known
// ones is shown as it stands.
QString source_label(const std::optional<QString>& source) {
  const QString key = source.value_or(QString());
  if (key == QLatin1String("primary")) return QStringLiteral("主源 ") + updates::primary_update_host();
  if (key == QLatin1String("gitee")) return QStringLiteral("Gitee");
  if (key == QLatin1String("github")) return QStringLiteral("GitHub 备选");
  return key.isEmpty() ? QStringLiteral("未知来源") : key;
}

QString channel_label(const QString& channel) {
  if (channel == QLatin1String("stable")) return QStringLiteral("稳定版");
  if (channel == QLatin1String("beta")) return QStringLiteral("测试版");
  return channel;
}

// Escapes character by character, so the ampersand of an entity just written is not escaped again:
// a&b" becomes a&amp;b&quot;. The quotes matter because the result sits inside a quoted href.
QString html_attribute(const QString& s) {
  QString out;
  for (QChar c : s) {
    switch (c.unicode()) {
      case '&': out += QStringLiteral("&amp;"); break;
      case '<': out += QStringLiteral("&lt;"); break;
      case '>': out += QStringLiteral("&gt;"); break;
      case '"': out += QStringLiteral("&quot;"); break;
      case '\'': out += QStringLiteral("&#x27;"); break;
      default: out += c;
    }
  }
  return out;
}

// The last path component of the package address; "corvalen-update.zip" when there is none.
QString package_file_name(const QString& url) {
  // Scheme and host are optional and left out of the group, and the path ends at the first ? or #.
  // After the host, /rel/app.zip?v=2 captures /rel/app.zip and gives app.zip. A bare host captures
  // nothing and gets the default name; without a slash lastIndexOf is -1, so mid(0) takes the
  // whole path. Percent escapes stay as written.
  static const QRegularExpression split(QStringLiteral("^(?:[^:/?#]+:)?(?://[^/?#]*)?([^?#]*)"));
  const QString path = split.match(url).captured(1);
  const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  return name.isEmpty() ? QStringLiteral("corvalen-update.zip") : name;
}

// A name that is only dots or holds a separator never reaches the file system as it is.
QString safe_file_name(const QString& name) {
  if (!fs::is_safe_component(name)) return QStringLiteral("corvalen-update.zip");
  return name;
}

}  // namespace

QString _size_text(double size) { return updates::human_bytes(size); }

// One seam for the whole process, made on first use. _confirm_install reads it at each install, so
// a replacement also reaches dialogs that are already open.
Seam<UpdateDialog::Spawner>& UpdateDialog::spawner() {
  static Seam<Spawner> seam;
  return seam;
}

UpdateDialog::UpdateDialog(const UpdateCheck& check, QWidget* parent, const Theme& theme)
    : UpdateDialog(check, Options{.parent = parent, .theme = &theme}) {}

UpdateDialog::UpdateDialog(const UpdateCheck& check, const Options& options) : QDialog(options.parent) {
  // Must come before the dereference below, and it throws before any widget is built.
  if (!check.manifest) throw std::invalid_argument("UpdateDialog 需要一份可用的更新清单");
  _check = check;
  _manifest = *check.manifest;
  // Only the address is kept, so a caller's theme has to live as long as the dialog uses it.
  _theme = options.theme ? options.theme : &current_theme();
  _downloader = options.downloader;
  _temp_dir = options.temp_dir;
  _task_host = TaskHost::create(this);
  const Theme& t = *_theme;

  setObjectName(QStringLiteral("updateDialog"));
  setWindowTitle(QStringLiteral("检查更新"));
  setMinimumWidth(520);

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(t.space_sm);

  auto* title = new QLabel(QStringLiteral("发现新版本 ") + _manifest.version, this);
  title->setObjectName(QStringLiteral("updateTitle"));
  // The version comes from the manifest; the label's default format would guess rich text from its
  // content.
  title->setTextFormat(Qt::PlainText);
  title->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: %2;").arg(t.font_display).arg(t.weight_strong));
  layout->addWidget(title);

  const QString line = QStringLiteral("当前 ") + check.current + QStringLiteral(" → ") + _manifest.version +
                       QStringLiteral(" · ") + channel_label(_manifest.channel) + QStringLiteral(" · ") +
                       _size_text(double(_manifest.size)) + QStringLiteral(" · 来源 ") + source_label(check.source);
  auto* version_line = new QLabel(line, this);
  version_line->setObjectName(QStringLiteral("updateVersionLine"));
  version_line->setTextFormat(Qt::PlainText);
  version_line->setWordWrap(true);
  layout->addWidget(version_line);

  if (check.mandatory()) {
    auto* warning = new QLabel(QStringLiteral("这是必要更新，请尽快完成。"), this);
    warning->setObjectName(QStringLiteral("updateWarning"));
    warning->setWordWrap(true);
    layout->addWidget(warning);
  }

  _notes = new QTextBrowser(this);
  _notes->setObjectName(QStringLiteral("updateNotes"));
  // Plain text keeps any markup in the notes visible as characters instead of rendering it.
  _notes->setPlainText(_manifest.notes.isEmpty() ? QStringLiteral("（本次更新没有附带说明）") : _manifest.notes);
  _notes->setOpenExternalLinks(true);
  _notes->setMinimumHeight(150);
  _notes->setMaximumHeight(220);
  layout->addWidget(_notes, 1);

  if (!_manifest.notes_url.isEmpty()) {
    auto* link = new QLabel(
        QStringLiteral("<a href=\"") + html_attribute(_manifest.notes_url) + QStringLiteral("\">查看完整更新说明</a>"),
        this);
    link->setObjectName(QStringLiteral("updateNotesLink"));
    // This label does hold markup, which is why the address goes through html_attribute first.
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    layout->addWidget(link);
  }

  _progress = new QProgressBar(this);
  _progress->setTextVisible(false);
  _progress->hide();
  layout->addWidget(_progress);

  _status = wrapped_label(QString(), this);  // progress details and failure texts
  _status->setObjectName(QStringLiteral("updateStatus"));
  layout->addWidget(_status);

  auto* buttons = new QHBoxLayout();
  // Wraps a member function for a button: an exception must not travel through Qt's event loop, so
  // it is logged under the given name instead. The name is kept as a bare pointer, so pass a
  // string literal.
  const auto slot = [this](const char* what, void (UpdateDialog::*fn)()) {
    return [this, what, fn] {
      try {
        (this->*fn)();
      } catch (const std::exception& e) {
        log().error("更新对话框处理失败: %s / %s", QString::fromLatin1(what), redact(e));
      }
    };
  };
  _btn_skip = new QPushButton(QStringLiteral("跳过此版本"), this);
  connect(_btn_skip, &QPushButton::clicked, this, slot("skip", &UpdateDialog::_on_skip));
  buttons->addWidget(_btn_skip);
  buttons->addStretch(1);
  _btn_cancel = new QPushButton(QStringLiteral("取消下载"), this);
  connect(_btn_cancel, &QPushButton::clicked, this, slot("cancel", &UpdateDialog::_on_cancel));
  _btn_cancel->hide();
  buttons->addWidget(_btn_cancel);
  _btn_later = new QPushButton(QStringLiteral("稍后"), this);
  // reject() ends in the done() override, so this button closes by the same path as the window
  // frame.
  connect(_btn_later, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(_btn_later);
  _btn_primary = new QPushButton(QStringLiteral("下载并更新"), this);
  _btn_primary->setObjectName(QStringLiteral("primaryAction"));
  connect(_btn_primary, &QPushButton::clicked, this, slot("primary", &UpdateDialog::_on_primary));
  _btn_primary->setAutoDefault(true);
  _btn_primary->setDefault(true);
  buttons->addWidget(_btn_primary);
  layout->addLayout(buttons);

  // Enter always means the primary action, wherever the focus is.
  for (QPushButton* b : {_btn_skip, _btn_cancel, _btn_later}) b->setAutoDefault(false);
  // Only the two buttons go away; Escape and the window's close button still reach done().
  if (check.mandatory()) {
    _btn_skip->hide();
    _btn_later->hide();
  }
  // Comes last because apply_theme uses _status and looks up the labels created above.
  apply_theme(t);
}

// Finds two labels by object name, so those names must match the ones set in the constructor. The
// warning label exists only for a mandatory update, hence the null tests.
void UpdateDialog::apply_theme(const Theme& theme) {
  _theme = &theme;
  setStyleSheet(dialog_qss(theme));
  const QString muted = QStringLiteral("color: %1;").arg(theme.text_muted);
  if (auto* line = findChild<QLabel*>(QStringLiteral("updateVersionLine"))) line->setStyleSheet(muted);
  if (auto* warning = findChild<QLabel*>(QStringLiteral("updateWarning")))
    warning->setStyleSheet(QStringLiteral("color: %1;").arg(theme.warn_fg));
  _status->setStyleSheet(muted);
}

UpdateDialog::~UpdateDialog() = default;

// Changes only the enabled state of the later and skip buttons, so those hidden for a mandatory
// update stay hidden.
void UpdateDialog::_set_busy(bool busy) {
  _btn_primary->setEnabled(!busy);
  _btn_later->setEnabled(!busy);
  _btn_skip->setEnabled(!busy);
  _btn_cancel->setVisible(busy);
  _notes->setEnabled(!busy);
}

void UpdateDialog::_on_primary() {
  if (_zip_path)
    _confirm_install();
  else
    _start_download();
}

// The dialog turns busy before anything can fail, and _on_download_failed undoes that for a folder
// error as well as for a failed task. A retry comes through here again.
void UpdateDialog::_start_download() {
  _set_busy(true);
  _btn_primary->setText(QStringLiteral("下载中…"));
  _status->setText(QStringLiteral("正在连接下载服务器…"));
  // An empty range makes the bar a moving busy indicator until _on_progress learns a total.
  _progress->setRange(0, 0);
  _progress->show();
  // Each attempt needs a new flag: the one from a cancelled attempt stays true and would stop the
  // retry at once.
  _cancel = std::make_shared<std::atomic<bool>>(false);
  const QString name = safe_file_name(package_file_name(_manifest.artifact_url));
  std::filesystem::path folder;
  try {
    if (_temp_dir) {
      folder = *_temp_dir;
      std::filesystem::create_directories(folder);
    } else {
      std::error_code ec;
      std::filesystem::path base = std::filesystem::temp_directory_path(ec);
      if (ec) base = "/tmp";
      // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and afterwards templ
      // holds the real folder name.
      std::string templ = (base / "corvalen-update-dl-XXXXXX").string();
      if (!::mkdtemp(templ.data()))
        throw std::filesystem::filesystem_error("mkdtemp", templ, std::error_code(errno, std::generic_category()));
      folder = templ;
    }
  } catch (const std::exception& e) {
    // No worker starts: the dialog goes back to a usable state with the reason.
    _on_download_failed(failure_text(e));
    return;
  }
  _dest = folder / fs::to_path(name);

  // Local copies for the task. Naming a member inside the [=] lambda would capture this and tie
  // the download to the dialog's lifetime.
  Downloader downloader = _downloader;
  const QString url = _manifest.artifact_url;
  const std::filesystem::path dest = _dest;
  const QString sha256 = _manifest.sha256;
  const std::uint64_t size = _manifest.size;
  const auto cancel = _cancel;
  Operation op{QStringLiteral("_download"),
               [=](TaskCall& call) -> QVariant {
                 const ProgressHook hook = call.on_progress();
                 updates::DownloadOptions o;
                 o.sha256 = sha256;
                 o.size = size;
                 o.cancel = [cancel] { return cancel->load(); };
                 o.on_progress = [hook](const QString& phase, std::uint64_t done, std::uint64_t total,
                                        const QString& detail) {
                   // The bar counts in int: above its range both values go in KiB.
                   const double scale = (total > INT_MAX || done > INT_MAX) ? 1024.0 : 1.0;
                   // Both values share one scale, so the ratio holds: 3 GiB is 3221225472 bytes,
                   // above INT_MAX (2147483647), and is passed on as 3145728.
                   hook(phase, double(done) / scale, double(total) / scale, detail);
                 };
                 const auto path = downloader ? downloader(url, dest, o) : updates::download_and_verify(url, dest, o);
                 // The path travels as a string inside the QVariant; _on_downloaded turns it back
                 // into a path.
                 return fs::from_path(path);
               },
               QStringList{QStringLiteral("on_progress")}};
  RunOptions run;
  run.inject_progress = true;
  run.callbacks.on_progress = [this](const QString& phase, int done, int total, const QString& detail) {
    _on_progress(phase, done, total, detail);
  };
  run.callbacks.on_done = [this](const QVariant& result) { _on_downloaded(result.toString()); };
  run.callbacks.on_failed = [this](const QString& message) { _on_download_failed(message); };
  run.callbacks.on_finished = [this] { _on_download_finished(); };
  _worker = _task_host->run(QStringLiteral("下载更新包"), std::move(op), std::move(run));
  // Cancelling through the worker's token raises the same flag as the button, so the download has
  // a single flag to poll.
  if (_worker) _worker->token()->on_cancelled([cancel] { cancel->store(true); });
}

// Completes a close that done() had to leave pending. It calls the base class directly, because
// the override would start the closing steps again.
void UpdateDialog::_on_download_finished() {
  _worker = nullptr;
  if (_closing) QDialog::done(_close_result);
}

// With a total of 0 the bar keeps its present range and only the text moves on.
void UpdateDialog::_on_progress(const QString& phase, int done, int total, const QString& detail) {
  if (total > 0) {
    _progress->setRange(0, total);
    _progress->setValue(done);
  }
  set_wrapped_text(*_status, detail.isEmpty() ? phase : phase + QStringLiteral(" · ") + detail);
}

void UpdateDialog::_on_downloaded(const QString& path) {
  // From here on the primary button means install, not download.
  _zip_path = fs::to_path(path);
  _set_busy(false);
  _btn_cancel->hide();
  _btn_primary->setEnabled(true);
  _btn_primary->setText(QStringLiteral("重启并更新"));
  _progress->setRange(0, 1);
  _progress->setValue(1);
  _status->setText(QStringLiteral("已下载并通过 SHA-256 校验。"));
  // The zero timer lets this callback return before a modal question opens its own event loop.
  // With this as context the call is dropped if the dialog is destroyed first. It needs its own
  // catch because no button wrapper surrounds it.
  QTimer::singleShot(0, this, [this] {
    try {
      _confirm_install();
    } catch (const std::exception& e) {
      log().error("更新对话框处理失败: %s / %s", QStringLiteral("confirm"), redact(e));
    }
  });
}

void UpdateDialog::_on_download_failed(const QString& message) {
  _set_busy(false);
  _btn_cancel->hide();
  _btn_primary->setText(QStringLiteral("重试下载"));
  _progress->hide();
  // A cancel arrives as a failure too and is told apart only by this name in the message. It gets
  // a status line but no warning box.
  if (message.contains(QLatin1String("UpdateCancelled"))) {
    _status->setText(QStringLiteral("已取消下载，旧版本不受影响。"));
    _btn_primary->setText(QStringLiteral("重新下载"));
    return;
  }
  const QString shown = redact(message);
  log().warning("更新下载失败: %s", shown);
  set_wrapped_text(*_status, QStringLiteral("下载失败：") + shown);
  dialogs().message(this, BoxIcon::Warning, QStringLiteral("下载失败"), QStringLiteral("更新包下载失败：\n") + shown);
}

// Only raises the flag; the buttons stay busy until the task reports back. Before the first
// download there is no flag.
void UpdateDialog::_on_cancel() {
  if (!_cancel) return;
  _cancel->store(true);
  _status->setText(QStringLiteral("正在取消…"));
}

void UpdateDialog::_confirm_install() {
  // The timer from _on_downloaded can fire after closing has begun, and a hidden dialog must not
  // ask.
  if (_closing || !_zip_path) return;
  const QString question =
      QStringLiteral("现在会关闭软件，替换为解压后的新版本并自动重启。\n旧版本会保留在安装目录旁的 .bak-") +
      _manifest.version + QStringLiteral(" 备份。");
  const auto answer = dialogs().message(this, BoxIcon::Question, QStringLiteral("重启并更新"), question,
                                        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  // _zip_path stays set, so the primary button asks again without a second download.
  if (answer != QMessageBox::Yes) {
    _status->setText(QStringLiteral("已下载，稍后可在「帮助 → 检查更新」继续。"));
    return;
  }
  UpdaterPlan plan;
  try {
    if (auto spawn = spawner().get()) {
      plan = spawn(*_zip_path, _manifest.version);
    } else {
      updates::UpdaterOptions o;
      o.version = _manifest.version;
      plan = updates::spawn_updater(*_zip_path, o);
    }
  } catch (const std::exception& e) {
    // A refusal, or the system failing to start the script: nothing has changed yet.
    const QString message = redact(QString::fromUtf8(e.what()));
    log().warning("启动更新脚本失败: %s", message);
    dialogs().message(this, BoxIcon::Warning, QStringLiteral("无法更新"), message);
    set_wrapped_text(*_status, QStringLiteral("无法更新：") + message);
    return;
  }
  log().info("更新脚本已启动: script=%s backup=%s log=%s", fs::from_path(plan.script), fs::from_path(plan.backup_dir),
             fs::from_path(plan.log_path));
  // Keeps a second click from starting another updater.
  _btn_primary->setEnabled(false);
  _btn_cancel->hide();
  _status->setText(QStringLiteral("正在重启以完成更新…"));
  Q_EMIT install_requested(plan, _manifest);
}

void UpdateDialog::_on_skip() {
  Q_EMIT skipped(_manifest.version);
  reject();
}

// Every way of closing passes here. The result is stored before the task host is asked: when
// close_request() returns false, _on_download_finished closes later with _close_result.
void UpdateDialog::done(int result) {
  _closing = true;
  _close_result = result;
  hide();
  if (_cancel) _cancel->store(true);
  if (_task_host->close_request()) QDialog::done(result);
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
  // Accepting the event would let Qt close the window, and delete it under WA_DeleteOnClose, while
  // the download may still run.
  event->ignore();
  done(QDialog::Rejected);
}

}  // namespace corvalen::ui

// Screenshot states of the update dialog: an ordinary offer, a mandatory one, and a download
// under way (a scripted downloader that reports 40 % and waits until the dialog goes).
#include "gallery.h"

#include "application/updates/manifest.h"
#include "ui/common/theme.h"
#include "ui/updates/update_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <thread>

namespace corvalen::gallery {
namespace {

// Builds the update dialog around a manifest written as JSON and a downloader that never touches
// the network. offer makes the update, dialog wires it to the options and may press the primary
// button, and the three registered states vary only the mandatory and downloading switches. In the
// download state the button starts the scripted downloader, which reports progress once and then
// holds until it is cancelled, so the picture shows a steady bar.
ui::UpdateCheck offer(bool mandatory) {
  // The text goes through the real parser below, so it must stay a valid manifest. The 64 letters
  // "e" have the length of a SHA-256 in hex, and 52428800 bytes are 50 × 1024 × 1024, the 50.0 MB
  // of the progress text.
  const std::string json =
      std::string(R"({"schema":1,"version":"1.4.0","platform":"linux-x86_64","channel":"stable",)") +
      (mandatory ? R"("mandatory":true,)" : "") +
      R"("notes":"· 同步前会先检查耳机剩余空间\n· 歌单导入支持分享链接\n· 修复骨传导耳机偶尔识别不到的问题",)"
      R"("notes_url":"https://updates.corvalen.example/notes/1.4.0",)"
      R"("artifact":{"url":"https://updates.corvalen.example/dl/corvalen-1.4.0.tar.gz","sha256":")" +
      std::string(64, 'e') + R"(","size":52428800}})";
  ui::UpdateCheck c;
  c.current = QStringLiteral("1.3.2");
  c.manifest = updates::parse_manifest(updates::parse_manifest_json(json));
  c.source = QStringLiteral("primary");
  return c;
}

QWidget* dialog(const ui::Theme& t, bool mandatory, bool downloading) {
  // The download folder outlives the dialog's worker and goes when the gallery ends.
  static QTemporaryDir downloads;
  ui::UpdateDialog::Options o;
  o.theme = &t;
  o.temp_dir = std::filesystem::path(downloads.path().toStdString());
  o.downloader = [](const QString&, const std::filesystem::path& dest, const updates::DownloadOptions& d) {
    // 20971520 of 52428800 bytes is 40 %.
    d.on_progress(QStringLiteral("正在下载更新"), 20971520, 52428800, QStringLiteral("20.0 MB/50.0 MB · 4.2 MB/s"));
    // Waits at most 200 × 50 ms, ten seconds, and looks for a cancel every 50 ms, so closing the
    // dialog ends it quickly.
    for (int i = 0; i < 200 && !d.cancel(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    throw updates::UpdateCancelled(QStringLiteral("已取消下载"));
    // Never reached, but it gives the lambda its return type; without it the type would be void
    // and the lambda would not fit a downloader that returns a path.
    return dest;
  };
  auto* d = new ui::UpdateDialog(offer(mandatory), o);
  if (downloading) d->findChild<QPushButton*>(QStringLiteral("primaryAction"))->click();
  return d;
}

void check_primary(Shot& shot, bool enabled) {
  auto* primary = shot.find<QPushButton>(QStringLiteral("primaryAction"));
  shot.expect(primary && primary->isEnabled() == enabled, QStringLiteral("primary enabled state"));
  // The accent colour is expected only on an enabled button, so the downloading state checks the
  // enabled flag alone.
  if (primary && enabled)
    shot.pixel(primary, {4, primary->height() / 2}, shot.theme.accent_button_bg, "primary button");
}

const bool registered =
    add_state({"update_dialog", [](const ui::Theme& t) { return dialog(t, false, false); },
               [](Shot& shot) {
                 check_primary(shot, true);
                 // An ordinary offer must have no warning label at all; a hidden one would fail
                 // too.
                 shot.expect(!shot.find<QLabel>(QStringLiteral("updateWarning")), QStringLiteral("no warning"));
               }}) &&
    add_state({"update_dialog_mandatory", [](const ui::Theme& t) { return dialog(t, true, false); },
               [](Shot& shot) {
                 check_primary(shot, true);
                 auto* warning = shot.find<QLabel>(QStringLiteral("updateWarning"));
                 shot.expect(warning != nullptr, QStringLiteral("warning shown"));
                 if (warning)
                   shot.expect(warning->styleSheet().contains(shot.theme.warn_fg), QStringLiteral("warning colour"));
                 // A mandatory update leaves no other choice, so any button besides the primary
                 // one must be hidden.
                 for (auto* b : shot.window.findChildren<QPushButton*>())
                   shot.expect(b->objectName() == QLatin1String("primaryAction") || b->isHidden(),
                               QStringLiteral("only the primary button: ") + b->text());
               }}) &&
    add_state({"update_dialog_downloading", [](const ui::Theme& t) { return dialog(t, false, true); },
               [](Shot& shot) {
                 check_primary(shot, false);
                 auto* bar = shot.find<QProgressBar>();
                 // The maximum equals the total passed to on_progress, which shows that the report
                 // reached the bar.
                 shot.expect(bar && bar->isVisible() && bar->maximum() == 52428800, QStringLiteral("progress shown"));
                 // A maximum of 0 would put the bar in Qt's busy mode, with no fixed chunk to
                 // sample. At 40 %, x 3 lies well inside the filled part.
                 if (bar && bar->maximum() > 0)
                   shot.pixel(bar, {3, bar->height() / 2}, shot.theme.accent, "progress chunk");
               }});

}  // namespace
}  // namespace corvalen::gallery

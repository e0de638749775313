// The update dialog offscreen: its texts and buttons, the download on its task host with a
// scripted downloader, cancel, failure, the install question, the hand-over and closing.
#include "support/tar_package.h"
#include "support/ui/scripted_dialogs.h"
#include "ui/common/theme.h"
#include "ui/updates/update_dialog.h"
#include "ui/common/wrapped_text.h"
#include "ui/ui_test_support.h"
#include "util/fs.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace corvalen::ui {

struct UpdateDialogAccess {
  static QPushButton* primary(UpdateDialog& d) { return d._btn_primary; }
  static QPushButton* later(UpdateDialog& d) { return d._btn_later; }
  static QPushButton* skip(UpdateDialog& d) { return d._btn_skip; }
  static QPushButton* cancel(UpdateDialog& d) { return d._btn_cancel; }
  static QProgressBar* progress(UpdateDialog& d) { return d._progress; }
  static QString status(UpdateDialog& d) { return written_text(*d._status); }
  static bool downloading(UpdateDialog& d) { return d._worker != nullptr; }
  static std::filesystem::path dest(UpdateDialog& d) { return d._dest; }
};

namespace {

using A = UpdateDialogAccess;
using test::wait_until;

// Goes through the real manifest parser, so the JSON must be valid. `extra` is spliced in between
// two members and therefore has to end with a comma when it is not empty. The size 52428800 is 50
// * 1024 * 1024, which the dialog shows as 50.0 MB.
UpdateCheck offer(const char* extra = "", const char* source = "gitee") {
  const std::string json = R"({"schema":1,"version":"1.4.0","platform":"linux-x86_64",)" + std::string(extra) +
                           R"("artifact":{"url":"https://h/dl/pkg.tar.gz?x=1","sha256":")" + std::string(64, 'd') +
                           R"(","size":52428800}})";
  UpdateCheck c;
  c.current = QStringLiteral("1.3.2");
  c.manifest = updates::parse_manifest(updates::parse_manifest_json(json));
  c.source = QString::fromUtf8(source);
  return c;
}

QString label_text(UpdateDialog& d, const char* name) {
  auto* l = d.findChild<QLabel*>(QString::fromLatin1(name));
  // The marker keeps a label that does not exist apart from one that exists with empty text.
  return l ? l->text() : QStringLiteral("<none>");
}

// A downloader that reports progress, then waits until released or cancelled.
struct GatedDownloader {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // Runs on the downloading thread once the gate is open, with `m` held. Tests assign it without
  // the lock, so they do so only when no download is running.
  std::function<std::filesystem::path(const std::filesystem::path&)> finish = [](const std::filesystem::path& dest) {
    std::filesystem::create_directories(dest.parent_path());
    std::ofstream(dest) << "pkg";
    return dest;
  };
  // The gate stays open afterwards: later downloads in the same test go straight on to `finish`.
  void release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
  UpdateDialog::Downloader fn() {
    // Captures the gate by pointer, so the gate must outlive the dialog's worker. In the fixture
    // it does: the gate is a member, while the dialogs are locals of the test body.
    return [this](const QString&, const std::filesystem::path& dest, const updates::DownloadOptions& o) {
      o.on_progress(QStringLiteral("正在下载更新"), 1024, 52428800, QStringLiteral("1.0 KB/50.0 MB · 1.0 KB/s"));
      std::unique_lock l(m);
      while (!released) {
        if (o.cancel()) throw updates::UpdateCancelled(QStringLiteral("已取消下载"));
        // Cancelling does not notify the condition variable, so the wait wakes every 20 ms to ask
        // again. It gives up `m` meanwhile, which lets release() get in.
        cv.wait_for(l, std::chrono::milliseconds(20));
      }
      return finish(dest);
    };
  }
};

class UpdateDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // set() hands back the spawner it replaces, which TearDown puts back so that the fake, which
    // captures this fixture, does not outlive it.
    old_spawner_ = UpdateDialog::spawner().set([this](const std::filesystem::path& p, const QString& v) {
      // Recorded before the possible throw, so `spawned_` counts attempts and not only successes.
      spawned_.emplace_back(p, v);
      if (spawn_error_) std::rethrow_exception(spawn_error_);
      return UpdaterPlan{"/tmp/x/update.sh", "linux-x86_64", "/opt/c", "/opt/c.bak-1.4.0", "/tmp/x/update.log", p};
    });
  }
  void TearDown() override { UpdateDialog::spawner().set(std::move(old_spawner_)); }
  std::unique_ptr<UpdateDialog> make(const UpdateCheck& c = offer()) {
    return std::make_unique<UpdateDialog>(
        c,
        UpdateDialog::Options{.theme = &LIGHT, .downloader = gate_.fn(), .temp_dir = fs::to_path(tmp_.path()) / "dl"});
  }

  test::DialogsScope dialogs_;
  QTemporaryDir tmp_;
  GatedDownloader gate_;
  std::vector<std::pair<std::filesystem::path, QString>> spawned_;
  std::exception_ptr spawn_error_;
  UpdateDialog::Spawner old_spawner_;
};

TEST_F(UpdateDialogTest, ShowsTheOffer) {
  auto d = make();
  EXPECT_EQ(d->windowTitle(), QStringLiteral("检查更新"));
  EXPECT_EQ(label_text(*d, "updateTitle"), QStringLiteral("发现新版本 1.4.0"));
  EXPECT_EQ(label_text(*d, "updateVersionLine"), QStringLiteral("当前 1.3.2 → 1.4.0 · 稳定版 · 50.0 MB · 来源 Gitee"));
  EXPECT_EQ(label_text(*d, "updateWarning"), QStringLiteral("<none>"));
  EXPECT_EQ(d->findChild<QTextBrowser*>(QStringLiteral("updateNotes"))->toPlainText(),
            QStringLiteral("（本次更新没有附带说明）"));
  // isHidden() asks for the widget's own explicit state. The dialog is never shown in this test,
  // so isVisible() would be false for every button.
  EXPECT_FALSE(A::skip(*d)->isHidden());
  EXPECT_FALSE(A::later(*d)->isHidden());
  EXPECT_TRUE(A::cancel(*d)->isHidden());
  EXPECT_TRUE(A::progress(*d)->isHidden());

  const struct {
    const char* extra;
    const char* source;
    const char* line_end;
    bool mandatory;
  } cases[] = {
      {R"("mandatory":true,"channel":"beta",)", "", "测试版 · 50.0 MB · 来源 未知来源", true},
      {R"("min_version":"1.4.0","channel":"nightly",)", "mirror", "nightly · 50.0 MB · 来源 mirror", true},
  };
  // Both offers are mandatory, for different reasons: the first by its flag, the second because
  // min_version 1.4.0 is above the current 1.3.2. They also cover an empty source, shown as
  // unknown, and a channel and source without a display name, shown as they are.
  for (const auto& c : cases) {
    auto m = make(offer(c.extra, c.source));
    EXPECT_TRUE(label_text(*m, "updateVersionLine").endsWith(QString::fromUtf8(c.line_end)))
        << label_text(*m, "updateVersionLine").toStdString();
    EXPECT_EQ(label_text(*m, "updateWarning"), QStringLiteral("这是必要更新，请尽快完成。"));
    EXPECT_TRUE(A::skip(*m)->isHidden());
    EXPECT_TRUE(A::later(*m)->isHidden());
  }

  // Markup in the notes has to appear literally, so plain text still containing the <b> tags shows
  // that it was not interpreted.
  auto n = make(offer(R"("notes":"<b>bold</b>","notes_url":"https://h/n?a=1&b='x'",)"));
  EXPECT_EQ(n->findChild<QTextBrowser*>(QStringLiteral("updateNotes"))->toPlainText(), QStringLiteral("<b>bold</b>"));
  // Reading the label through a QTextDocument checks the link as rich text would see it: the
  // ampersand and quotes of the URL must survive inside the href. Two spellings of the quotes are
  // accepted.
  QTextDocument doc;
  doc.setHtml(label_text(*n, "updateNotesLink"));
  EXPECT_TRUE(doc.toHtml().contains(QStringLiteral("https://h/n?a=1&amp;b='x'")) ||
              doc.toHtml().contains(QStringLiteral("https://h/n?a=1&amp;b=&#x27;x&#x27;")));
  EXPECT_EQ(doc.toPlainText(), QStringLiteral("查看完整更新说明"));

  // A check result without a manifest offers nothing to show, and the constructor refuses it.
  UpdateCheck none;
  EXPECT_THROW(UpdateDialog(none, nullptr, LIGHT), std::invalid_argument);
}

// A theme switch while the dialog is open re-colours its coloured lines with the new tokens.
TEST_F(UpdateDialogTest, ColouredLinesFollowATheme) {
  // The offer is mandatory because the warning label exists only then. The dialog starts with
  // LIGHT, so applying DARK first makes both steps of the loop a real change.
  auto d = make(offer(R"("mandatory":true,)"));
  auto style = [&](const char* name) { return d->findChild<QLabel*>(QString::fromLatin1(name))->styleSheet(); };
  for (const Theme* theme : {&DARK, &LIGHT}) {
    d->apply_theme(*theme);
    EXPECT_EQ(style("updateVersionLine"), QStringLiteral("color: ") + theme->text_muted + QStringLiteral(";"));
    EXPECT_EQ(style("updateWarning"), QStringLiteral("color: ") + theme->warn_fg + QStringLiteral(";"));
    EXPECT_EQ(style("updateStatus"), QStringLiteral("color: ") + theme->text_muted + QStringLiteral(";"));
    EXPECT_EQ(d->styleSheet(), dialog_qss(*theme));
  }
}

TEST_F(UpdateDialogTest, ReturnOnLaterHitsThePrimaryAndADownloadInstalls) {
  auto d = make();
  QSignalSpy installs(d.get(), &UpdateDialog::install_requested);
  d->show();
  A::later(*d)->setFocus();
  // Return must reach the primary button although the focus is on "later", which would otherwise
  // be the one pressed.
  QTest::keyClick(A::later(*d), Qt::Key_Return);
  ASSERT_TRUE(A::downloading(*d));
  EXPECT_EQ(A::primary(*d)->text(), QStringLiteral("下载中…"));
  EXPECT_FALSE(A::primary(*d)->isEnabled());
  EXPECT_FALSE(A::cancel(*d)->isHidden());
  EXPECT_EQ(A::dest(*d).filename(), "pkg.tar.gz");  // the path's last part, query left out
  // Progress is reported from the worker, so it shows only after the event loop has run.
  ASSERT_TRUE(wait_until([&] { return A::status(*d).startsWith(QStringLiteral("正在下载更新 · 1.0 KB/50.0 MB")); }));
  EXPECT_EQ(A::progress(*d)->maximum(), 52428800);

  // Set before the gate opens, because the question appears as soon as the download ends. The No
  // answers that one, the Yes answers the click further down.
  dialogs_->message_answers = {QMessageBox::No, QMessageBox::Yes};
  gate_.release();
  ASSERT_TRUE(wait_until([&] { return dialogs_->shown.size() == 1; }));
  EXPECT_EQ(
      dialogs_->boxes()[0],
      QStringLiteral(
          "重启并更新|现在会关闭软件，替换为解压后的新版本并自动重启。\n旧版本会保留在安装目录旁的 .bak-1.4.0 备份。"));
  EXPECT_EQ(A::status(*d), QStringLiteral("已下载，稍后可在「帮助 → 检查更新」继续。"));
  EXPECT_EQ(A::primary(*d)->text(), QStringLiteral("重启并更新"));
  EXPECT_TRUE(installs.isEmpty());

  A::primary(*d)->click();  // asks again, downloads nothing more
  // Exactly one spawn and one signal: the refused question must not have handed anything over.
  ASSERT_EQ(installs.size(), 1);
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].second, QStringLiteral("1.4.0"));
  EXPECT_EQ(installs[0][0].value<UpdaterPlan>().zip_path, A::dest(*d));
  EXPECT_EQ(A::status(*d), QStringLiteral("正在重启以完成更新…"));
  EXPECT_FALSE(A::primary(*d)->isEnabled());
  QSignalSpy finished(d.get(), &QDialog::finished);
  d->accept();
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toInt(), QDialog::Accepted);
}

TEST_F(UpdateDialogTest, CancelFailureAndRefusedHandOver) {
  auto d = make();
  A::primary(*d)->click();
  // The gate is still closed, so the worker can leave only through its cancel check. This holds
  // even if the worker has not reached the gate yet.
  A::cancel(*d)->click();
  EXPECT_EQ(A::status(*d), QStringLiteral("正在取消…"));
  ASSERT_TRUE(wait_until([&] { return !A::downloading(*d); }));
  EXPECT_EQ(A::status(*d), QStringLiteral("已取消下载，旧版本不受影响。"));
  EXPECT_EQ(A::primary(*d)->text(), QStringLiteral("重新下载"));
  EXPECT_TRUE(A::progress(*d)->isHidden());
  // Cancelling is the user's own choice and, unlike a failure, brings up no message box.
  EXPECT_TRUE(dialogs_->shown.empty());

  gate_.finish = [](const std::filesystem::path&) -> std::filesystem::path {
    throw updates::HashMismatch(QStringLiteral("sha256 校验失败：期望 aaaaaaaaaaaa…，实际 bbbbbbbbbbbb…"));
  };
  // Opened before the retry, so the second download runs straight into the throwing `finish`.
  gate_.release();
  A::primary(*d)->click();
  ASSERT_TRUE(wait_until([&] { return !A::downloading(*d); }));
  const QString message = QStringLiteral("HashMismatch: sha256 校验失败：期望 aaaaaaaaaaaa…，实际 bbbbbbbbbbbb…");
  EXPECT_EQ(A::status(*d), QStringLiteral("下载失败：") + message);
  EXPECT_EQ(A::primary(*d)->text(), QStringLiteral("重试下载"));
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("下载失败|更新包下载失败：\n") + message});

  // Takes the default back from a temporary gate. The default lambda captures nothing, so it stays
  // valid after the temporary is gone.
  gate_.finish = GatedDownloader().finish;
  dialogs_->shown.clear();
  // std::system_error appends the system's text for EAGAIN to the given words, so the checks below
  // compare only the part up to the colon.
  spawn_error_ = std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "posix_spawn /bin/bash"));
  A::primary(*d)->click();
  // Box 0 is the install question after a successful download, box 1 the failure of the hand-over.
  ASSERT_TRUE(wait_until([&] { return dialogs_->shown.size() == 2; }));
  EXPECT_TRUE(dialogs_->boxes()[1].startsWith(QStringLiteral("无法更新|posix_spawn /bin/bash: ")));
  EXPECT_TRUE(A::status(*d).startsWith(QStringLiteral("无法更新：posix_spawn /bin/bash: ")));
  EXPECT_TRUE(A::primary(*d)->isEnabled());
}

TEST_F(UpdateDialogTest, UnusableDownloadFolderLeavesTheDialogUsable) {
  // A plain file at the folder's path makes creating the folder fail, even for root, which
  // permission bits would not stop.
  std::ofstream(fs::to_path(tmp_.path()) / "dl") << "a file where the folder should be";
  auto d = make();
  A::primary(*d)->click();
  // Checked without running the event loop: the failure is reported within the click and no worker
  // is left behind. The closed gate is never reached.
  EXPECT_FALSE(A::downloading(*d));
  EXPECT_TRUE(A::status(*d).startsWith(QStringLiteral("下载失败："))) << A::status(*d).toStdString();
  EXPECT_TRUE(A::primary(*d)->isEnabled());
  EXPECT_EQ(A::primary(*d)->text(), QStringLiteral("重试下载"));
}

TEST_F(UpdateDialogTest, ClosingMidDownloadHidesAtOnceAndFinishesWhenTheWorkerEnds) {
  auto d = make();
  QSignalSpy finished(d.get(), &QDialog::finished);
  QSignalSpy skipped(d.get(), &UpdateDialog::skipped);
  d->show();
  A::primary(*d)->click();
  // The gate is never released here, so the worker ends only if closing also cancels the download.
  d->close();
  EXPECT_TRUE(d->isHidden());
  // The finished signal is held back while the worker still runs; an owner that deletes the dialog
  // on that signal would otherwise do so under a live download.
  EXPECT_TRUE(finished.isEmpty());
  ASSERT_TRUE(wait_until([&] { return finished.size() == 1; }));
  EXPECT_EQ(finished[0][0].toInt(), QDialog::Rejected);
  EXPECT_TRUE(dialogs_->shown.empty());
  EXPECT_TRUE(skipped.isEmpty());

  auto s = make();
  QSignalSpy skipped2(s.get(), &UpdateDialog::skipped);
  QSignalSpy finished2(s.get(), &QDialog::finished);
  // Skipping reports the offered version for the caller to act on and then closes with Rejected,
  // the same result as a plain close.
  A::skip(*s)->click();
  ASSERT_EQ(skipped2.size(), 1);
  EXPECT_EQ(skipped2[0][0].toString(), QStringLiteral("1.4.0"));
  ASSERT_EQ(finished2.size(), 1);
  EXPECT_EQ(finished2[0][0].toInt(), QDialog::Rejected);
}

// The real hand-over behind the dialog: its first attempt fails once the package has been taken
// into the script folder (the script's rename fails as onto a folder), and "重启并更新" tries
// again and starts the script on the same package.
TEST_F(UpdateDialogTest, AFailedHandOverIsTriedAgainAndStarts) {
  const std::filesystem::path root = fs::to_path(tmp_.path());
  const std::string top = "corvalen-linux-x86_64";
  const std::filesystem::path install = root / "apps" / top;
  std::filesystem::create_directories(install);
  std::ofstream(install / "corvalen") << "old";
  // The updater refuses to run as root: the tree belongs to nobody then, as in CI.
  const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
  if (::geteuid() == 0) {
    for (const auto& p : {root / "apps", install, install / "corvalen"})
      ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
  }
  const std::filesystem::path stand_in = root / "bash-stand-in";
  // Stands in for bash: it writes its first argument, the script's path, to "started" in its
  // working directory and leaves the script itself unrun.
  fs::write_file_atomic(stand_in, "#!/bin/sh\nprintf '%s\\n' \"$1\" > started\n");
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  // A destructor resets the process-wide seams even when a failed ASSERT returns early from the
  // test.
  struct Restore {
    ~Restore() {
      updates::UpdaterSeams::effective_uid().set({});
      updates::UpdaterSeams::development_build().set({});
      updates::UpdaterSeams::interpreter().set({});
      fs::set_atomic_rename_fault({});
    }
  } restore;
  updates::UpdaterSeams::effective_uid().set([owner] { return owner; });
  updates::UpdaterSeams::development_build().set([] { return false; });
  updates::UpdaterSeams::interpreter().set([stand_in] { return stand_in; });
  // Replaces the fixture's recording fake with the real updater. TearDown still restores the right
  // one, as it was saved in SetUp.
  UpdateDialog::spawner().set([install](const std::filesystem::path& package, const QString& version) {
    return updates::spawn_updater(
        package, {.version = version, .platform = QStringLiteral("linux-x86_64"), .install_dir = install});
  });
  gate_.finish = [top](const std::filesystem::path& dest) {
    std::filesystem::create_directories(dest.parent_path());
    test::make_tar(dest, {{top, AE_IFDIR, 0755}, {top + "/corvalen", AE_IFREG, 0755, "new"}});
    return dest;
  };
  // Returns the errno the rename is to fail with, or 0 to let it through. Only the write of
  // update.sh is hit, so other atomic writes still work.
  fs::set_atomic_rename_fault([](const std::filesystem::path&, const std::filesystem::path& to) {
    return to.filename() == "update.sh" ? EISDIR : 0;
  });

  auto d = make();
  QSignalSpy installs(d.get(), &UpdateDialog::install_requested);
  dialogs_->message_answers = {QMessageBox::Yes, QMessageBox::Yes};
  gate_.release();
  A::primary(*d)->click();
  ASSERT_TRUE(wait_until([&] { return dialogs_->shown.size() == 2; }));
  EXPECT_TRUE(dialogs_->boxes()[1].startsWith(QStringLiteral("无法更新|"))) << dialogs_->boxes()[1].toStdString();
  EXPECT_TRUE(dialogs_->boxes()[1].contains(QStringLiteral("Is a directory"))) << dialogs_->boxes()[1].toStdString();
  EXPECT_TRUE(installs.isEmpty());
  // The failed attempt had already taken the package away, so its presence here shows that it was
  // put back; without that the retry would have nothing to install.
  EXPECT_TRUE(std::filesystem::exists(A::dest(*d)));
  EXPECT_EQ(A::primary(*d)->text(), QStringLiteral("重启并更新"));
  ASSERT_TRUE(A::primary(*d)->isEnabled());

  fs::set_atomic_rename_fault({});
  A::primary(*d)->click();
  ASSERT_EQ(installs.size(), 1);
  EXPECT_EQ(dialogs_->shown.size(), 3u);  // only the question again
  const auto plan = installs[0][0].value<UpdaterPlan>();
  const std::filesystem::path started = plan.script.parent_path() / "started";
  // The shell creates the file before printf fills it, so the wait is for the closing newline and
  // not merely for the file to exist.
  ASSERT_TRUE(wait_until([&] { return fs::read_file_if_exists(started).value_or("").ends_with("\n"); }));
  EXPECT_EQ(fs::read_file(started), plan.script.string() + "\n");
  EXPECT_EQ(A::status(*d), QStringLiteral("正在重启以完成更新…"));
  EXPECT_FALSE(std::filesystem::exists(A::dest(*d)));  // the script has its own copy
  std::filesystem::remove_all(plan.script.parent_path());
}

// The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
// and 1023.999 rounds to "1024.0 KB". GB is the largest unit, which makes 2 TB "2048.0 GB", and a
// negative size counts as 0.
TEST(UpdateDialogSizeText, Units) {
  const std::pair<double, const char*> cases[] = {{0, "0 B"},
                                                  {1023, "1023 B"},
                                                  {1024, "1.0 KB"},
                                                  {1536, "1.5 KB"},
                                                  {1048575, "1024.0 KB"},
                                                  {1048576, "1.0 MB"},
                                                  {4294967296.0, "4.0 GB"},
                                                  {2199023255552.0, "2048.0 GB"},
                                                  {-5, "0 B"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(_size_text(v), QString::fromUtf8(want)) << v;
}

}  // namespace
}  // namespace corvalen::ui

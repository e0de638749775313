// The window's sync of the selected playlist: the refusals, the one-click sync onto a device
// folder and its repetition, and the preview with its confirmation of deletions.
#include "ui/main_window/main_window.h"

#include "application/sync/postprocess.h"
#include "application/sync/sync_execute.h"
#include "devices/layout_test_support.h"
#include "storage/manifest.h"
#include "support/audio_fixtures.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/devices/preview_dialog.h"
#include "util/hash.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <atomic>
#include <map>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;
using test::wait_until;

// Every regular file below root (relative path → SHA-256), the data folder included.
std::map<std::string, std::string> tree_hashes(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[stdfs::relative(e.path(), root).string()] = hash::sha256_file(e.path());
  return out;
}

std::vector<std::string> audio_hashes(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(root))
    if (e.is_regular_file()) out.push_back(hash::sha256_file(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

class Sync : public test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    dev_ = tree_.volume("dev");
    DiscoveredDevice d;
    d.device_key = QStringLiteral("swim");
    d.label = QStringLiteral("游泳耳机");
    d.mount_path = QString::fromStdString(dev_.string());
    d.writable = true;
    d.total_bytes = int64_t(1) << 30;
    d.free_bytes = int64_t(1) << 29;
    devices_ = {d};
    library_ = std::make_unique<test::LibraryFixture>(appdata_.data_dir() / "corvalen.db", tree_.root / "music",
                                                      QStringLiteral("晨泳"));
    for (int i = 1; i <= 3; ++i) {
      const stdfs::path file = library_->music / ("song" + std::to_string(i) + ".mp3");
      test::write_audio(file, test::AudioKind::MP3, {{"TITLE", {"第" + std::to_string(i) + "首"}}});
      tracks_.push_back(library_->add_file(file));
      source_hashes_.push_back(hash::sha256_file(file));
    }
    std::sort(source_hashes_.begin(), source_hashes_.end());
  }
  // Selects the playlist in the window's list.
  void select_playlist() { ASSERT_TRUE(window()._select_playlist_id(library_->playlist_id)); }
  bool idle() {
    auto& t = A::tasks(window());
    return !t.busy && (!t.worker || t.worker_settled);
  }
  QString message() { return A::feedback(window())->currentMessage(); }

  test::DeviceTree tree_;
  stdfs::path dev_;
  std::unique_ptr<test::LibraryFixture> library_;
  std::vector<int64_t> tracks_;
  std::vector<std::string> source_hashes_;
};

TEST_F(Sync, WithoutAPlaylistItRefusesWithABox) {
  MainWindow& w = window();
  ASSERT_TRUE(test::device_jobs_settled(w));  // the connection's own reads and its mode memory
  const auto before = tree_hashes(dev_);
  w.on_sync();
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("现在无法同步|先在左侧选择一个歌单")});
  EXPECT_EQ(message(), QStringLiteral("先在左侧选择一个歌单"));
  EXPECT_FALSE(A::tasks(w).busy);
  EXPECT_EQ(tree_hashes(dev_), before);
}

TEST_F(Sync, OneClickWritesThePlaylistAndASecondRunChangesNothing) {
  MainWindow& w = window();
  select_playlist();
  w.on_sync();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_TRUE(message().startsWith(QStringLiteral("同步完成: 已传输 3 首"))) << message().toStdString();
  EXPECT_TRUE(dialogs_->boxes().isEmpty()) << dialogs_->boxes().join('\n').toStdString();
  EXPECT_EQ(audio_hashes(dev_), source_hashes_);
  EXPECT_TRUE(stdfs::exists(dev_ / ".corvalen" / "manifest.json"));
  EXPECT_TRUE(stdfs::exists(dev_ / ".corvalen" / "playlists" / (std::to_string(library_->playlist_id) + ".json")));
  for (const auto& [rel, h] : tree_hashes(dev_)) EXPECT_EQ(rel.find(".part"), std::string::npos) << rel;
  DeviceSyncedPlaylists* panel = A::ui(w).device_playlists;
  ASSERT_TRUE(test::device_jobs_settled(w));  // the sync's discovery and the panel's read after it
  ASSERT_TRUE(wait_until([&] { return panel->mode() == DeviceSyncedPlaylists::MODE_RESULT; }));
  EXPECT_EQ(panel->scene_name(QString::number(library_->playlist_id)), QStringLiteral("晨泳"));

  const auto before = tree_hashes(dev_);
  w.on_sync();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_TRUE(message().startsWith(QStringLiteral("同步完成: 已存在 3"))) << message().toStdString();
  auto after = tree_hashes(dev_);
  EXPECT_EQ(audio_hashes(dev_), source_hashes_);
  // Only the records of the sync itself may be written again.
  for (const auto& [rel, h] : before) {
    if (rel.rfind(".corvalen", 0) != 0) {
      EXPECT_EQ(after[rel], h) << rel;
    }
  }
}

TEST_F(Sync, OneClickNeverDeletesAndThePreviewDeletesOnlyWhenConfirmed) {
  MainWindow& w = window();
  select_playlist();
  w.on_sync();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  library_->remove(tracks_[0]);

  w.on_sync();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_EQ(audio_hashes(dev_).size(), 3u);

  // Cancelled preview: nothing is written. (The panel's read after the sync settles first: it
  // records the device's mode once per connection.)
  ASSERT_TRUE(wait_until([&] { return A::scenes(w).scene_mode_applied_for.has_value(); }));
  const auto before = tree_hashes(dev_);
  dialogs_->exec_answers.push_back([](QDialog&) { return int(QDialog::Rejected); });
  w.on_preview_sync();
  ASSERT_TRUE(wait_until([&] { return idle() && message() == QStringLiteral("已取消同步"); }, 20000));
  EXPECT_EQ(tree_hashes(dev_), before);

  // Accepted preview: OK stays disabled until the box is ticked, then the one file goes.
  bool ok_before = true;
  QString box_text;
  dialogs_->exec_answers.push_back([&](QDialog& dialog) {
    auto& preview = static_cast<PreviewDialog&>(dialog);
    ok_before = preview.ok_button()->isEnabled();
    box_text = preview.confirm_box() ? preview.confirm_box()->text() : QString();
    if (preview.confirm_box()) preview.confirm_box()->setChecked(true);
    return preview.ok_button()->isEnabled() ? int(QDialog::Accepted) : int(QDialog::Rejected);
  });
  w.on_preview_sync();
  ASSERT_TRUE(wait_until([&] { return idle() && message().startsWith(QStringLiteral("同步完成")); }, 20000));
  EXPECT_FALSE(ok_before);
  EXPECT_EQ(box_text, QStringLiteral("我确认删除设备上 1 个文件（仅限本应用管理的文件）"));
  std::vector<std::string> expected(source_hashes_.begin(), source_hashes_.end());
  const std::string removed = hash::sha256_file(library_->music / "song1.mp3");
  expected.erase(std::find(expected.begin(), expected.end(), removed));
  EXPECT_EQ(audio_hashes(dev_), expected);
}

// A sync stopped by closing the window records for its playlist what it copied: the window opened
// again shows the playlist on the device, not a device that was never set up.
TEST_F(Sync, AWindowClosedDuringASyncOpensAgainOnThePlaylistItWrote) {
  MainWindow& w = window();
  w.show();
  select_playlist();
  std::atomic<bool> writing{false};
  test::Latch go_on;
  struct Hook {
    application::detail::AfterWriteHook previous;
    test::Latch& go_on;
    ~Hook() {
      go_on.release();
      application::detail::set_after_write_hook(std::move(previous));
    }
  } hook{application::detail::set_after_write_hook([&](const stdfs::path&) {
           if (!writing.exchange(true)) go_on.wait();  // the first copy waits for the close
         }),
         go_on};
  w.on_sync();
  ASSERT_TRUE(wait_until([&] { return writing.load(); }, 20000));
  EXPECT_FALSE(w.close());
  go_on.release();
  ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }, 20000));
  const size_t copied = audio_hashes(dev_).size();
  EXPECT_GE(copied, 1u);
  EXPECT_LT(copied, 3u) << "the close came too late to stop the sync";

  window_.reset();
  MainWindow& again = window();
  again.show();
  DeviceSyncedPlaylists* panel = A::ui(again).device_playlists;
  ASSERT_TRUE(wait_until([&] { return panel->mode() == DeviceSyncedPlaylists::MODE_RESULT; }, 20000));
  EXPECT_EQ(panel->scene_name(QString::number(library_->playlist_id)), QStringLiteral("晨泳"));
}

// A first preview makes the products; the user's abort stops it between two of them, no preview
// is shown and what was made stays for the next run.
TEST_F(Sync, APreviewStopsWhenTheUserAbortsWhileProductsAreMade) {
  MainWindow& w = window();
  select_playlist();
  std::atomic<int> copies{0};
  test::Latch resume;
  application::detail::set_kernel_copy_fault([&](application::detail::KernelCopy) {
    if (copies++ == 0) resume.wait();  // the first product waits inside its copy
    return 0;
  });
  struct Restore {
    ~Restore() { application::detail::set_kernel_copy_fault({}); }
  } restore;
  bool shown = false;
  dialogs_->exec_answers.push_back([&](QDialog&) {
    shown = true;
    return int(QDialog::Rejected);
  });
  w.on_preview_sync();
  ASSERT_TRUE(wait_until([&] { return copies.load() > 0; }, 20000));
  QPushButton* abort = A::ui(w).btn_abort;
  EXPECT_FALSE(abort->isHidden());
  EXPECT_EQ(abort->text(), QStringLiteral("中止预览"));
  abort->click();
  resume.release();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_EQ(message(), QStringLiteral("已中止，已完成的文件保留"));
  EXPECT_FALSE(shown);
  int products = 0;
  for (const auto& e : stdfs::directory_iterator(library_->music / ".corvalen-postprocess"))
    if (e.path().filename().string().ends_with("-processed.mp3")) ++products;
  EXPECT_LT(products, 3);
  EXPECT_TRUE(audio_hashes(dev_).empty());
}

TEST_F(Sync, AReceiptInSceneModeNamesTheScenesFromTheDeviceWhileThePanelReloads) {
  MainWindow& w = window();
  DeviceSyncedPlaylists* panel = A::ui(w).device_playlists;
  const auto shown = [&] { return panel->mode() == DeviceSyncedPlaylists::MODE_RESULT; };
  select_playlist();
  w.on_sync();
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }, 20000));
  panel->set_scene_mode(true, true, false);
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel->scene_mode(); }, 20000));

  // From the sync on, the panel's reads wait: when the result comes, the panel is loading.
  test::Latch reads;
  test::SeamScope held(MainWindowSeams::backup_summary(), std::function<QVariant(const QString&)>([&](const QString&) {
                         reads.wait();
                         return QVariant::fromValue(storage::load_playlist_backups_report(dev_ / ".corvalen"));
                       }));
  w.on_sync();
  w._on_retry_device_playlists();
  ASSERT_EQ(panel->mode(), DeviceSyncedPlaylists::MODE_LOADING);
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_EQ(panel->mode(), DeviceSyncedPlaylists::MODE_LOADING);
  EXPECT_TRUE(message().contains(QStringLiteral("已显示「晨泳」：可见 3 首 · 停放 0 首"))) << message().toStdString();
  reads.release();
  // No read of the panel may outlive the latch.
  ASSERT_TRUE(wait_until(
      [&] { return shown() && A::devices(w).backup_workers.empty() && A::devices(w).backup_pending.empty(); }));
}

// A re-sync in scene mode of a playlist the device does not show: the scene link parks the song
// it copied, and the headline says how many and why, in the warning colour, since the song is not
// on the headphones.
TEST_F(Sync, AReSyncOfAPlaylistTheDeviceDoesNotShowSaysItParkedTheNewSongs) {
  MainWindow& w = window();
  DeviceSyncedPlaylists* panel = A::ui(w).device_playlists;
  const auto shown = [&] { return panel->mode() == DeviceSyncedPlaylists::MODE_RESULT; };
  const QString id = QString::number(library_->playlist_id);
  select_playlist();
  w.on_sync();
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }, 20000));
  panel->set_scene_mode(true, true, false);
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel->scene_mode(); }, 20000));
  w._on_scene_check_changed(id, false);
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  // The songs on the device by their extension: ".mp3" visible, ".off" parked.
  const auto songs = [&](const char* extension) {
    int n = 0;
    for (const auto& e : stdfs::directory_iterator(dev_)) n += e.path().extension() == extension;
    return n;
  };
  ASSERT_EQ(songs(".off"), 3) << message().toStdString();

  const stdfs::path fourth = library_->music / "song4.mp3";
  test::write_audio(fourth, test::AudioKind::MP3, {{"TITLE", {"第4首"}}});
  library_->add_file(fourth);
  ASSERT_TRUE(test::device_jobs_settled(w));
  w.on_sync();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  const QString headline = A::feedback(w)->line()->text();
  EXPECT_TRUE(
      headline.startsWith(QStringLiteral("同步完成: 已传输 1 首，停放隐藏 1 首（「晨泳」未勾选显示），已存在 3")))
      << headline.toStdString();
  EXPECT_TRUE(message().contains(
      QStringLiteral("「晨泳」未勾选显示，本次同步的歌已停放隐藏（不删除）；在左栏勾选「晨泳」即可在设备上播放")))
      << message().toStdString();
  EXPECT_EQ(A::feedback(w)->line()->styleSheet(),
            QStringLiteral("color: ") + A::shell(w).theme->warn_fg + QStringLiteral(";"));
  EXPECT_EQ(songs(".mp3"), 0);
  EXPECT_EQ(songs(".off"), 4);
  EXPECT_TRUE(dialogs_->boxes().isEmpty()) << dialogs_->boxes().join('\n').toStdString();
}

}  // namespace
}  // namespace corvalen::ui

// The window's device sync end to end: the real window on the xcb platform under Xvfb, a library
// made by the built program's command line, one user-added device found by the real discovery
// over an empty fixture of drives, and a device folder that is a small tmpfs bind-mounted in a
// mount namespace of the program's own, so that a lazy unmount pulls the device out from under a
// running sync while the tmpfs still shows what landed. Needs root (as in CI); any other user
// gets the program skipped with the reason.
#include "devices/custom.h"
#include "devices/test_system_root.h"
#include "storage/manifest.h"
#include "support/audio_fixtures.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/run_program.h"
#include "support/temp_appdata.h"
#include "support/ui/scripted_dialogs.h"
#include "application/sync/postprocess.h"
#include "application/sync/sync_execute.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/common/display_settings.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"
#include "ui/ui_test_support.h"
#include "ui/common/message_feedback.h"
#include "ui/common/theme.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;
using A = ui::MainWindowAccess;

constexpr int TASK_WAIT_MS = 30000;

// Where the PNGs go (--out).
QString g_out;

const QString& FAILED = ui::TEXT_DEVICE_UNPLUGGED;

struct ThemeCase {
  const char* name;
  const QString& mode;
  const ui::Theme& theme;
};
const ThemeCase THEMES[] = {{"light", ui::THEME_LIGHT, ui::LIGHT}, {"dark", ui::THEME_DARK, ui::DARK}};

// Every regular file below `root` (relative path -> SHA-256). Discovery, which runs on a worker
// of the window at any moment, writes nothing on a device.
std::map<std::string, std::string> tree_hashes(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[stdfs::relative(e.path(), root).string()] = hash::sha256_file(e.path());
  return out;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class WindowDeviceSync : public ::testing::TestWithParam<ThemeCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.isValid());
    base_ = stdfs::path(scratch_.path().toStdString());
    store_ = base_ / "store";
    dev_ = base_ / "devices" / "SWIM";
    music_ = base_ / "music";
    for (const stdfs::path& p : {store_, dev_, music_}) stdfs::create_directories(p);
    ASSERT_EQ(::mount("tmpfs", store_.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    mounted_.push_back(store_);
    plug();

    // The library, made by the command line: three generated songs and the playlist 晨泳.
    for (int i = 1; i <= 3; ++i) {
      const stdfs::path file = music_ / ("song" + std::to_string(i) + ".mp3");
      write_audio(file, AudioKind::MP3, {{"TITLE", {"第" + std::to_string(i) + "首"}}}, 0.3 * i);
      sources_.insert(hash::sha256_file(file));
    }
    ASSERT_EQ(sources_.size(), 3u);
    cli({"scan", music_.string()});
    const RunResult created = cli({"playlist", "create", "晨泳"});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("创建歌单 \\[(\\d+)\\]")).match(created.out_text());
    ASSERT_TRUE(m.hasMatch()) << created.out;
    playlist_id_ = m.captured(1).toLongLong();
    const RunResult added = cli({"playlist", "add", std::to_string(playlist_id_), "第1首", "第2首", "第3首"});
    ASSERT_NE(added.out_text().indexOf(QStringLiteral("现有 3 首")), -1) << added.out << added.err;
    // The device in config.json through its one writer, with the alias the window shows.
    devices::add_custom_path(QString::fromStdString(dev_.string()), QStringLiteral("游泳耳机"));

    ui::set_theme_mode(theme().mode);
    ui::apply_app_stylesheet(&theme().theme);
  }
  void TearDown() override {
    application::detail::set_after_write_hook({});
    application::detail::set_kernel_copy_fault({});
    window_.reset();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  static const ThemeCase& theme() { return GetParam(); }

  RunResult cli(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"APPDATA", appdata_.path().toStdString()}};
    RunResult r = run_program(o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r;
  }
  void plug() {
    ASSERT_EQ(::mount(store_.c_str(), dev_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted_.push_back(dev_);
  }
  // The yanked stick: the bind goes, the bare mount point stays.
  static void unplug(const stdfs::path& dev) {
    if (::umount2(dev.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount -l: " << std::strerror(errno);
  }

  ui::MainWindow& open_window() {
    window_ = std::make_unique<ui::MainWindow>(appdata_.data_dir() / "corvalen.db");
    window_->resize(1280, 800);
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get(), test::SHOWN_BOUND_MS));
    return *window_;
  }
  ui::MainWindow& window() { return *window_; }
  QString message() { return A::feedback(window())->currentMessage(); }
  bool idle() {
    auto& t = A::tasks(window());
    return !t.busy && (!t.worker || t.worker_settled);
  }
  bool status_in(const QString& token) { return A::feedback(window())->line()->styleSheet().contains(token); }
  void press_sync() {
    QPushButton* button = A::ui(window()).btn_sync_devices;
    ASSERT_NE(button, nullptr);
    ASSERT_EQ(button->text(), QStringLiteral("同步当前歌单到设备"));
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
  }
  void select_playlist() { ASSERT_TRUE(window()._select_playlist_id(playlist_id_)); }
  // The window as the X server shows it, into the screenshot folder.
  void save_png(const QString& state) {
    QTest::qWait(150);
    const QImage image = window().screen()->grabWindow(window().winId()).toImage();
    const QString out = g_out.isEmpty() ? QStringLiteral("screenshots") : g_out;
    ASSERT_TRUE(QDir().mkpath(out));
    const QString file = QDir(out).filePath(state + QLatin1Char('-') + QLatin1String(theme().name) + ".png");
    EXPECT_TRUE(image.save(file)) << file.toStdString();
  }
  // Starts the window on the device and checks what it says when it comes up.
  void start_connected() {
    LogCapture log{QStringLiteral("corvalen.ui")};
    open_window();
    ASSERT_TRUE(wait_until([&] {
      return log.has(INFO, QStringLiteral("设备刷新完成: 1 台（上次 0 台，离线占位 0 台）"));
    })) << log.lines().join('\n').toStdString();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(message(), QStringLiteral("已连接 游泳耳机"));
    ASSERT_EQ(window()._devices().size(), 1u);
    EXPECT_EQ(window()._devices()[0].label, QStringLiteral("游泳耳机"));
  }
  // What the tmpfs holds after an interrupted run: verified copies under their final names, at
  // most one ".part", and a manifest that reads, if there is one.
  void expect_store_sound() {
    int parts = 0;
    for (const auto& e : stdfs::directory_iterator(store_)) {
      const std::string name = e.path().filename().string();
      if (name == ".corvalen") continue;
      if (name.ends_with(".part")) {
        ++parts;
        continue;
      }
      EXPECT_TRUE(sources_.count(hash::sha256_file(e.path()))) << name;
    }
    EXPECT_LE(parts, 1);
    if (stdfs::exists(store_ / ".corvalen" / "manifest.json")) {
      EXPECT_TRUE(storage::load_manifest(store_ / ".corvalen").valid);
    }
  }
  // Runs the sync with the device pulled out right after the second song was written.
  void sync_and_pull_at_second_file(const std::function<void()>& pull) {
    std::atomic<int> written{0};
    application::detail::set_after_write_hook([&](const stdfs::path&) {
      if (++written == 2) pull();
    });
    press_sync();
    ASSERT_TRUE(wait_until([&] { return idle() && message() != QStringLiteral("同步中..."); }, TASK_WAIT_MS));
    application::detail::set_after_write_hook({});
    EXPECT_EQ(written.load(), 2);
  }
  void expect_failure_shown(const QString& text = QStringLiteral("设备目录不可访问（可能已拔出），重新插好后再试")) {
    EXPECT_TRUE(message().startsWith(FAILED)) << message().toStdString();
    EXPECT_TRUE(status_in(theme().theme.danger_fg)) << A::feedback(window())->line()->styleSheet().toStdString();
    QStringList errors;
    for (const ShownDialog& d : dialogs_->shown)
      if (d.kind == QLatin1String("message") && d.title == QStringLiteral("错误")) errors << d.text;
    ASSERT_EQ(errors.size(), 1) << dialogs_->boxes().join('\n').toStdString();
    EXPECT_NE(errors[0].indexOf(text), -1) << errors[0].toStdString();
  }
  // The device refused before anything was written: the failure with the record's text in the
  // status line and the error box, the chip offline, the bare folder and the device untouched
  // (`device_before` is what the device held when it was pulled out).
  void expect_refused_as_unplugged(const std::map<std::string, std::string>& device_before) {
    const QString text = devices::not_connected_text(QString::fromStdString(dev_.string()));
    expect_failure_shown(text);
    EXPECT_NE(message().indexOf(text), -1) << message().toStdString();
    ui::DeviceChip* chip = A::ui(window()).device_chip;
    ASSERT_TRUE(wait_until([&] {
      const std::optional<devices::DiscoveredDevice> shown = chip->current_device();
      return shown && ui::device_status(*shown) == ui::STATUS_OFFLINE;
    }));
    EXPECT_EQ(chip->current_device()->total_bytes, 0);
    EXPECT_TRUE(stdfs::is_empty(dev_)) << testing::PrintToString(names_in(dev_));
    EXPECT_EQ(names_in(dev_.parent_path()), std::vector<std::string>{"SWIM"});
    EXPECT_EQ(tree_hashes(store_), device_before);
  }
  // Plugged in again and found: the next sync converges.
  void replug_and_sync() {
    plug();
    window().refresh_devices();
    ASSERT_TRUE(wait_until([&] {
      const std::optional<devices::DiscoveredDevice> shown = A::ui(window()).device_chip->current_device();
      return shown && ui::device_status(*shown) == ui::STATUS_CONNECTED;
    }));
    dialogs_->shown.clear();
    press_sync();
    ASSERT_TRUE(wait_until([&] { return idle() && message().startsWith(QStringLiteral("同步完成")); }, TASK_WAIT_MS))
        << message().toStdString();
    EXPECT_TRUE(message().startsWith(QStringLiteral("同步完成: 已传输 3 首"))) << message().toStdString();
    EXPECT_TRUE(dialogs_->boxes().isEmpty()) << dialogs_->boxes().join('\n').toStdString();
    std::set<std::string> songs;
    for (const auto& e : stdfs::directory_iterator(dev_))
      if (e.is_regular_file()) songs.insert(hash::sha256_file(e.path()));
    EXPECT_EQ(songs, sources_);
  }

  QTemporaryDir scratch_;
  TempAppData appdata_;
  DialogsScope dialogs_;
  stdfs::path base_, store_, dev_, music_;
  std::vector<stdfs::path> mounted_;
  std::set<std::string> sources_;
  int64_t playlist_id_ = 0;
  std::unique_ptr<ui::MainWindow> window_;
};

TEST_P(WindowDeviceSync, SyncsThePlaylistAndASecondRunChangesNothing) {
  start_connected();
  save_png(QStringLiteral("e2e_device_connected"));
  select_playlist();
  press_sync();
  ASSERT_TRUE(wait_until([&] { return idle() && message().startsWith(QStringLiteral("同步完成")); }, TASK_WAIT_MS))
      << message().toStdString();
  EXPECT_TRUE(message().startsWith(QStringLiteral("同步完成: 已传输 3 首"))) << message().toStdString();
  EXPECT_TRUE(status_in(theme().theme.ok_fg)) << A::feedback(window())->line()->styleSheet().toStdString();
  EXPECT_TRUE(dialogs_->boxes().isEmpty()) << dialogs_->boxes().join('\n').toStdString();

  // The device holds the three songs byte for byte, the manifest and the playlist record.
  std::set<std::string> songs;
  for (const auto& e : stdfs::directory_iterator(dev_))
    if (e.is_regular_file()) songs.insert(hash::sha256_file(e.path()));
  EXPECT_EQ(songs, sources_);
  EXPECT_TRUE(stdfs::is_regular_file(dev_ / ".corvalen" / "manifest.json"));
  EXPECT_TRUE(stdfs::is_regular_file(dev_ / ".corvalen" / "playlists" / (std::to_string(playlist_id_) + ".json")));
  const auto first = tree_hashes(dev_);
  for (const auto& [rel, sha] : first) EXPECT_EQ(rel.find(".part"), std::string::npos) << rel;
  ui::DeviceSyncedPlaylists* panel = A::ui(window()).device_playlists;
  ASSERT_TRUE(wait_until([&] {
    return panel->mode() == ui::DeviceSyncedPlaylists::MODE_RESULT &&
           panel->scene_name(QString::number(playlist_id_)) == QStringLiteral("晨泳");
  }));
  save_png(QStringLiteral("e2e_device_synced"));

  press_sync();
  ASSERT_TRUE(wait_until([&] { return idle() && message().startsWith(QStringLiteral("同步完成")); }, TASK_WAIT_MS));
  EXPECT_TRUE(message().startsWith(QStringLiteral("同步完成: 已存在 3"))) << message().toStdString();
  const auto second = tree_hashes(dev_);
  for (const auto& [rel, sha] : first)
    if (!rel.starts_with(".corvalen")) {
      EXPECT_EQ(second.at(rel), sha) << rel;
    }
  EXPECT_EQ(second.size(), first.size());
}

TEST_P(WindowDeviceSync, AnUnplugAtTheSecondSongFailsTheTaskAndWritesNothingBesideTheDevice) {
  start_connected();
  select_playlist();
  const stdfs::path dev = dev_;
  LogCapture logs;
  sync_and_pull_at_second_file([dev] { unplug(dev); });
  expect_failure_shown();
  // The unplug is said once, not once for every song it left undone.
  EXPECT_TRUE(logs.of(QStringLiteral("corvalen.orchestrator"), ERROR).empty()) << logs.lines().join('\n').toStdString();
  EXPECT_EQ(logs.of(QStringLiteral("corvalen.application.sync_engine"), ERROR).size(), 1u)
      << logs.lines().join('\n').toStdString();
  EXPECT_TRUE(stdfs::is_empty(dev_)) << testing::PrintToString(names_in(dev_));
  EXPECT_EQ(names_in(dev_.parent_path()), std::vector<std::string>{"SWIM"});
  expect_store_sound();
  save_png(QStringLiteral("e2e_device_unplugged"));
}

TEST_P(WindowDeviceSync, AFolderRenamedAwayIsNotMadeAgain) {
  start_connected();
  select_playlist();
  const stdfs::path dev = dev_;
  sync_and_pull_at_second_file([dev] {
    unplug(dev);
    std::error_code ec;
    stdfs::rename(dev, stdfs::path(dev.string() + ".moved"), ec);
    if (ec) ADD_FAILURE() << "rename: " << ec.message();
  });
  expect_failure_shown();
  EXPECT_FALSE(stdfs::exists(dev_));
  EXPECT_EQ(names_in(dev_.parent_path()), std::vector<std::string>{"SWIM.moved"});
  EXPECT_TRUE(stdfs::is_empty(dev_.string() + ".moved"));
  expect_store_sound();
}

TEST_P(WindowDeviceSync, AnUnplugBeforeTheClickIsRefusedBeforeAnythingIsWritten) {
  start_connected();
  select_playlist();
  const auto before = tree_hashes(store_);
  unplug(dev_);
  press_sync();
  ASSERT_TRUE(wait_until([&] { return idle() && message() != QStringLiteral("同步中..."); }, TASK_WAIT_MS));
  expect_refused_as_unplugged(before);
  save_png(QStringLiteral("e2e_device_not_connected"));
  replug_and_sync();
}

TEST_P(WindowDeviceSync, AnUnplugWhileTheProductsAreMadeIsRefusedBeforeAnythingIsWritten) {
  start_connected();
  select_playlist();
  const auto before = tree_hashes(store_);
  std::atomic<bool> pulled{false};
  const stdfs::path dev = dev_;
  application::detail::set_kernel_copy_fault([&pulled, dev](application::detail::KernelCopy) {
    if (!pulled.exchange(true)) unplug(dev);
    return 0;
  });
  press_sync();
  ASSERT_TRUE(wait_until([&] { return idle() && message() != QStringLiteral("同步中..."); }, TASK_WAIT_MS));
  application::detail::set_kernel_copy_fault({});
  EXPECT_TRUE(pulled.load());
  expect_refused_as_unplugged(before);
  replug_and_sync();
}

TEST_P(WindowDeviceSync, APreviewAcceptedAfterAnUnplugWritesNothing) {
  start_connected();
  select_playlist();
  const auto before = tree_hashes(store_);
  bool shown = false;
  const stdfs::path dev = dev_;
  // The plan is made on the device; the device is pulled out while the preview dialog is open.
  dialogs_->exec_answers.push_back([&shown, dev](QDialog&) {
    shown = true;
    unplug(dev);
    return int(QDialog::Accepted);
  });
  window().on_preview_sync();
  ASSERT_TRUE(wait_until([&] { return shown && idle() && message().startsWith(FAILED); }, TASK_WAIT_MS))
      << message().toStdString();
  expect_refused_as_unplugged(before);
  replug_and_sync();
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowDeviceSync, ::testing::ValuesIn(THEMES),
                         [](const ::testing::TestParamInfo<ThemeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvalen::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const std::string why = corvalen::test::mount_namespace_unavailable(); !why.empty()) {
    std::printf("skipped: the window's device end-to-end test runs in a mount namespace of its own: %s\n", why.c_str());
    return 77;
  }
  corvalen::test::enter_mount_namespace();
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("CORVALEN_UPDATE_DISABLE", "1");
  // No host drive: discovery reads an empty fixture of drives and mounts, and finds only the
  // user-added device.
  QTemporaryDir system;
  const std::filesystem::path sys(system.path().toStdString());
  std::filesystem::create_directories(sys / "proc" / "self");
  std::ofstream(sys / "proc" / "self" / "mountinfo").flush();
  std::filesystem::create_directories(sys / "sys" / "class" / "block");
  std::filesystem::create_directories(sys / "dev");
  qputenv(corvalen::devices::SYSTEM_ROOT_ENV, system.path().toUtf8());
  QApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (const qsizetype at = args.indexOf(QStringLiteral("--out")); at >= 0 && at + 1 < args.size())
    corvalen::test::g_out = args[at + 1];
  if (QGuiApplication::platformName() != QLatin1String("xcb")) {
    std::printf("the window's device end-to-end test runs on the xcb platform under Xvfb, not on %s\n",
                QGuiApplication::platformName().toUtf8().constData());
    return 2;
  }
  return RUN_ALL_TESTS();
}

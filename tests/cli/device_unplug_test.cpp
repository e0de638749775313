// A user-added device whose folder is a mount point (a headphone mounted by hand, as a fixed disk
// would be), unplugged as a user finds it: the built program in a private mount namespace, on a
// small tmpfs bind-mounted at the device folder, so that unplugging leaves the bare mount point
// behind while the tmpfs keeps what the device holds.
#include "devices/custom.h"
#include "storage/manifest.h"
#include "support/audio_fixtures.h"
#include "support/mount_namespace.h"
#include "support/run_program.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

// Every regular file below `root` (relative path -> SHA-256), the data folder left out.
std::map<std::string, std::string> songs_on(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(root))
    if (e.is_regular_file()) out[e.path().filename().string()] = hash::sha256_file(e.path());
  return out;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// The built program over a library of three songs and an empty fixture of host drives.
class CliHome {
 public:
  CliHome() {
    NS_EXPECT(system_.isValid() && scratch_.isValid());
    const stdfs::path sys(system_.path().toStdString());
    stdfs::create_directories(sys / "proc" / "self");
    std::ofstream(sys / "proc" / "self" / "mountinfo").flush();
    stdfs::create_directories(sys / "sys" / "class" / "block");
    stdfs::create_directories(sys / "dev");
    base = stdfs::canonical(stdfs::path(scratch_.path().toStdString()));
    store = base / "store";
    dev = base / "media" / "SWIM";
    const stdfs::path music = base / "music";
    for (const stdfs::path& p : {store, dev, music}) stdfs::create_directories(p);
    for (int i = 1; i <= 3; ++i)
      write_audio(music / ("song" + std::to_string(i) + ".mp3"), AudioKind::MP3,
                  {{"TITLE", {"第" + std::to_string(i) + "首"}}}, 0.3 * i);
    NS_EXPECT(run({"scan", music.string()}).exit_code == 0);
    const RunResult created = run({"playlist", "create", "晨泳"});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("创建歌单 \\[(\\d+)\\]")).match(created.out_text());
    NS_EXPECT(m.hasMatch());
    playlist = m.captured(1).toStdString();
    NS_EXPECT(run({"playlist", "add", playlist, "第1首", "第2首", "第3首"}).exit_code == 0);
  }

  RunResult run(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"APPDATA", appdata_.path().toStdString()}, {"CORVALEN_TEST_SYSTEM_ROOT", system_.path().toStdString()}};
    return run_program(o);
  }
  RunResult sync() const { return run({"sync", "--playlist", playlist, "--device", dev.string()}); }
  Json record() const {
    const Json config = parse_json(appdata_.read_config());
    return config["custom_devices"][0];
  }

  stdfs::path base, store, dev;
  std::string playlist;

 private:
  TempAppData appdata_;
  QTemporaryDir system_, scratch_;
};

void unplugged_device_scenario() {
  enter_mount_namespace();
  CliHome home;
  Mounts mounts;
  mounts.tmpfs(home.store);
  mounts.bind(home.store, home.dev);

  // Added while plugged in: the record keeps the mount and its file system.
  NS_EXPECT(home.run({"device", "add", home.dev.string()}).exit_code == 0);
  NS_EXPECT(home.record()["mount_point"] == home.dev.string());
  NS_EXPECT(home.record()["mount_fs"] == "tmpfs");
  const RunResult first = home.sync();
  NS_EXPECT(first.exit_code == 0);
  NS_EXPECT(first.out_text().contains(QStringLiteral("结果: 已传输 3 首")));
  const auto synced = songs_on(home.store);
  NS_EXPECT(synced.size() == 3);

  // Unplugged: the bare mount point is refused, by preview and sync alike, and stays empty.
  Mounts::unplug(home.dev);
  const QString refusal = devices::not_connected_text(QString::fromStdString(home.dev.string()));
  for (const char* command : {"preview", "sync"}) {
    const RunResult r = home.run({command, "--playlist", home.playlist, "--device", home.dev.string()});
    NS_EXPECT(r.exit_code == 1);
    NS_EXPECT(r.err_text().contains(QStringLiteral("ERROR: ") + refusal));
    NS_EXPECT(!r.out_text().contains(QStringLiteral("预览")));
    NS_EXPECT(names_in(home.dev).empty());
  }
  // Listed offline: read-only, no capacity of the disk beneath.
  const RunResult listed = home.run({"device", "list"});
  NS_EXPECT(listed.exit_code == 0);
  NS_EXPECT(QRegularExpression(QStringLiteral("^\\[自定义\\] ro custom-[0-9a-f]{16}  ") +
                                   QRegularExpression::escape(QString::fromStdString(home.dev.string())) +
                                   QStringLiteral("  label=SWIM fs=\\? \\? 音乐目录=\\(根\\)$"),
                               QRegularExpression::MultilineOption)
                .match(listed.out_text())
                .hasMatch());
  NS_EXPECT(names_in(home.dev).empty());

  // Plugged in again: the next sync converges and copies nothing again.
  mounts.bind(home.store, home.dev);
  const RunResult again = home.sync();
  NS_EXPECT(again.exit_code == 0);
  NS_EXPECT(again.out_untimed().contains(QStringLiteral("结果: 3 首已在设备 ok=True")));
  NS_EXPECT(songs_on(home.store) == synced);
  const storage::DeviceManifest manifest = storage::load_manifest(home.store / ".corvalen");
  NS_EXPECT(manifest.valid && manifest.files.size() == 3);
}

TEST(DeviceUnplugDeathTest, AnUnpluggedDeviceIsRefusedListedOfflineAndConvergesWhenBack) {
  RUN_IN_MOUNT_NAMESPACE(unplugged_device_scenario);
}

}  // namespace
}  // namespace corvalen::test

#include "application/sync/orchestrator.h"

#include "application/device_playlists/device_playlist_delete.h"
#include "application/device_playlists/playlist_restore.h"

#include "application/sync/product_records.h"
#include "application/sync/sync_execute.h"
#include "application/sync/sync_layout.h"
#include "application/sync/sync_postprocess.h"
#include "devices/device_io.h"
#include "devices/letter_case.h"
#include "devices/layout_test_support.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "support/audio_fixtures.h"
#include "support/case_blind_medium.h"
#include "support/device_io_support.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/renumbering_medium.h"
#include "support/temp_appdata.h"
#include "support/waiting_work.h"
#include "util/beneath.h"
#include "util/errors.h"
#include "util/file_stamp.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using domain::PreviewAction;
using domain::SyncPlan;
using domain::Track;
using test::DeviceTree;

const QString LOGGER = QStringLiteral("corvalen.orchestrator");

QString sha_of(const std::string& bytes) { return QString::fromStdString(hash::sha256_hex(bytes)); }

// Every file and folder below `root` with its bytes (folders with none), to see that nothing
// changed.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).generic_string();
    out[rel] = e.is_regular_file() ? fs::read_file(e.path()) : std::string("<dir>");
  }
  return out;
}

std::vector<std::string> part_files(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.path().filename().string().ends_with(".part")) out.push_back(e.path().string());
  return out;
}

// A library with one playlist and a device volume with a folder of its own, both temporary.
class OrchestratorSync : public ::testing::Test {
 protected:
  OrchestratorSync() {
    dev = tree.volume("vol");
    prev_converter = detail::set_ncm_converter([this](const QString& src) {
      ++conversions;
      return convert(src);
    });
  }
  ~OrchestratorSync() override { detail::set_ncm_converter(prev_converter); }

  // A file in the library, catalogued as the scan would do it, and added to the playlist.
  int64_t add(const std::string& name, const std::string& bytes, bool catalogue_only = false) {
    return library.add(name, bytes, catalogue_only);
  }
  int64_t add_file(const stdfs::path& p, bool catalogue_only = false) { return library.add_file(p, catalogue_only); }
  void remove(int64_t track_id) { library.remove(track_id); }
  // A row of its own for a file catalogued already, as a music folder inside the library (the
  // file's folder) gives it; the row joins the playlist.
  int64_t add_row_of_inner_folder(const stdfs::path& file) {
    auto conn = library.open();
    storage::LibraryRepo repo(*conn);
    const int64_t inner = repo.add_source(QStringLiteral("local"), fs::from_path(file.parent_path()));
    const std::string bytes = fs::read_file(file);
    repo.upsert_tracks(inner, {Track{.path = fs::from_path(file),
                                     .size = static_cast<int64_t>(bytes.size()),
                                     .sha256 = sha_of(bytes),
                                     .title = fs::from_path(file.stem()),
                                     .artist = QStringLiteral("歌手"),
                                     .ext = text::extension_of(fs::from_path(file.filename())),
                                     .stamp = file_stamp(fs::from_path(file))}});
    const auto row = conn->query_one("SELECT id FROM tracks WHERE source_id = ?", {inner});
    if (!row) throw std::runtime_error("the inner folder's row is missing");
    const int64_t id = row->at(0).to_int();
    storage::PlaylistRepo(*conn).add_track(playlist_id, id);
    return id;
  }

  SyncRequest request() const {
    devices::DiscoveredDevice d;
    d.mount_path = fs::from_path(dev);
    d.free_bytes = int64_t(1) << 30;
    d.writable = true;
    return SyncRequest{.device = d, .playlist_id = playlist_id, .db_path = db};
  }

  SyncOrchestrator orch() const { return SyncOrchestrator(db); }
  // A preview and its execution over the request's library.
  SyncReport sync(const SyncRequest& req, const SyncExecuteOptions& o = {}) {
    const SyncOrchestrator orchestrator(req.db_path);
    auto [plan, selected] = orchestrator.preview(req);
    return orchestrator.execute(req, plan, selected, o);
  }
  SyncReport sync() { return sync(request()); }

  std::string on_device(const std::string& name) const { return fs::read_file(dev / name); }
  // A library of its own (another computer's, or a fresh install's) with one playlist, whose ids
  // start again as this one's did.
  test::LibraryFixture library_named(const std::string& file, const QString& playlist_name) const {
    return test::LibraryFixture{appdata.file(QString::fromStdString(file + ".db")), DeviceTree::dir(tree.root / file),
                                playlist_name};
  }
  // A sync of that library's playlist to this device.
  SyncRequest request_in(const test::LibraryFixture& other,
                         std::optional<bool> confirm_deletions = std::nullopt) const {
    SyncRequest req = request();
    req.db_path = other.db_path();
    req.playlist_id = other.playlist_id;
    req.confirm_deletions = confirm_deletions;
    return req;
  }
  // This library holds s1–s4 and `other`, over the same music folder, s3, s4 (the shared songs,
  // whose ids it returns after this library's) and only-theirs.ogg; this library's first sync ends
  // before its backup, as a run killed there leaves it.
  std::pair<std::vector<int64_t>, std::vector<int64_t>> first_sync_ended_before_its_backup(
      const test::LibraryFixture& other) {
    std::vector<int64_t> mine, shared;
    for (int i = 1; i <= 4; ++i) mine.push_back(add("s" + std::to_string(i) + ".ogg", "song " + std::to_string(i)));
    for (int i = 3; i <= 4; ++i) shared.push_back(other.add_file(lib / ("s" + std::to_string(i) + ".ogg")));
    other.add("only-theirs.ogg", "only theirs");
    EXPECT_TRUE(sync().ok());
    stdfs::remove(dev / ".corvalen" / backup_file(playlist_id));
    return {mine, shared};
  }
  // This library, which wrote s3 and s4, lets them go: they leave the device, the rest stays.
  void the_writer_lets_the_shared_go(const std::vector<int64_t>& mine) {
    remove(mine[2]);
    remove(mine[3]);
    const SyncReport gone = sync(request_for(playlist_id, true));
    EXPECT_TRUE(gone.ok()) << gone.errors.join('\n').toStdString();
    EXPECT_EQ(gone.deleted, 2);
    EXPECT_FALSE(stdfs::exists(dev / "s3.ogg"));
    EXPECT_FALSE(stdfs::exists(dev / "s4.ogg"));
    EXPECT_EQ(on_device("s1.ogg"), "song 1");
  }
  // A playlist of its own holding the tracks, in order.
  int64_t playlist(const QString& name, const std::vector<int64_t>& tracks) const {
    auto conn = library.open();
    storage::PlaylistRepo playlists(*conn);
    const int64_t id = playlists.create(name);
    for (const int64_t t : tracks) playlists.add_track(id, t);
    return id;
  }
  // Takes tracks out of a playlist of the library (they stay catalogued).
  void remove_from(int64_t playlist, const std::vector<int64_t>& tracks) const {
    auto conn = library.open();
    for (const int64_t t : tracks) storage::PlaylistRepo(*conn).remove_track(playlist, t);
  }
  SyncRequest request_for(int64_t playlist, std::optional<bool> confirm_deletions = std::nullopt) const {
    SyncRequest req = request();
    req.playlist_id = playlist;
    req.confirm_deletions = confirm_deletions;
    return req;
  }
  // The contents of the audio files in the device's music folder, by their SHA-256.
  std::multiset<QString> audio_on_device() const {
    std::multiset<QString> out;
    for (const auto& e : stdfs::directory_iterator(dev))
      if (e.is_regular_file()) out.insert(sha_of(fs::read_file(e.path())));
    return out;
  }
  std::string backup_file(int64_t playlist) const { return "playlists/" + std::to_string(playlist) + ".json"; }
  Json data_json(const std::string& rel) const { return parse_json(fs::read_file(dev / ".corvalen" / rel)); }
  // The names the device's manifest records, in code-point order.
  QStringList record_names() const {
    QStringList keys;
    const Json files = data_json("manifest.json")["files"];
    for (const auto& [name, rec] : files.items()) keys << QString::fromStdString(name);
    text::sort_code_points(keys);
    return keys;
  }
  // Two playlists, 甲 of the songs `first` names and 乙 of those `second` names (each song's bytes
  // "first NAME" or "second NAME"), each with a song of its own beside them (A/keep1.ogg,
  // B/keep2.ogg) that no step lets go.
  struct TwoPlaylists {
    int64_t first = 0, second = 0;
    std::vector<int64_t> first_songs, second_songs;
  };
  TwoPlaylists two_playlists(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    TwoPlaylists out;
    for (const std::string& n : first) out.first_songs.push_back(add(n, "first " + n, true));
    for (const std::string& n : second) out.second_songs.push_back(add(n, "second " + n, true));
    std::vector<int64_t> first_tracks = out.first_songs, second_tracks = out.second_songs;
    first_tracks.push_back(add("A/keep1.ogg", "keep 1", true));
    second_tracks.push_back(add("B/keep2.ogg", "keep 2", true));
    out.first = playlist(QStringLiteral("甲"), first_tracks);
    out.second = playlist(QStringLiteral("乙"), second_tracks);
    return out;
  }

  static std::vector<std::pair<PreviewAction, QString>> actions(const SyncPlan& plan) {
    std::vector<std::pair<PreviewAction, QString>> out;
    for (const auto& item : plan.items)
      out.emplace_back(item.action, item.device_name.isEmpty() && item.track
                                        ? fs::from_path(fs::to_path(item.track->path).filename())
                                        : item.device_name);
    return out;
  }

  test::TempAppData appdata;
  DeviceTree tree;
  test::LibraryFixture library{appdata.file("corvalen.db"), DeviceTree::dir(tree.root / "lib"),
                               QStringLiteral(" 通勤 ")};
  stdfs::path dev;
  const stdfs::path lib = library.music;
  const QString db = library.db_path();
  const int64_t playlist_id = library.playlist_id;
  // The NCM converter the preview runs: fails unless a test says otherwise.
  std::function<conversion::ConversionResult(const QString&)> convert = [](const QString& src) {
    return conversion::ConversionResult{.source = src, .output = {}, .ok = false, .error = "退出码 1"};
  };
  int conversions = 0;

 private:
  NcmConverter prev_converter;
};

TEST_F(OrchestratorSync, PreviewChangesNothingAndExecuteCopiesVerifiedFiles) {
  const std::string a = "first song", b = "second song, longer";
  add("a.ogg", a);
  add("sub/b.ogg", b);
  const SyncRequest req = request();
  DeviceTree::write(dev / "mine.txt", "the user's own file");
  const auto before = tree_of(dev);

  test::LogCapture logs;
  auto [plan, selected] = orch().preview(req);
  EXPECT_EQ(tree_of(dev), before) << "preview writes nothing to the device";
  EXPECT_EQ(actions(plan), (std::vector<std::pair<PreviewAction, QString>>{{PreviewAction::ADD, "a.ogg"},
                                                                           {PreviewAction::ADD, "b.ogg"}}));
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[1].path, fs::from_path(lib / "sub/b.ogg"));
  QStringList info;
  for (const auto& r : logs.of(LOGGER, INFO)) info << r.message;
  EXPECT_TRUE(info.contains(
      pyfmt("预览计算: 歌单= 通勤  选曲=2 可传输=2 转换失败=0 设备=%s free=%d", fs::from_path(dev), int64_t(1) << 30)))
      << info.join('\n').toStdString();
  EXPECT_TRUE(info.contains(pyfmt("预览结果: {'add': 2} 持久字节=%d manifest=%s", int64_t(a.size() + b.size()),
                                  plan.manifest_present ? "True" : "False")))
      << info.join('\n').toStdString();
  EXPECT_FALSE(info.join('\n').contains(QStringLiteral("NCM"))) << "no NCM row, no NCM line";
  EXPECT_FALSE(info.join('\n').contains(QStringLiteral("同步后处理")));

  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
  EXPECT_EQ(report.transferred, 2);
  EXPECT_EQ(report.planned, (std::vector<std::pair<QString, int>>{{"add", 2}}));
  EXPECT_FALSE(report.layout_migrated);
  EXPECT_EQ(sha_of(on_device("a.ogg")), sha_of(a));
  EXPECT_EQ(sha_of(on_device("b.ogg")), sha_of(b));
  EXPECT_EQ(on_device("mine.txt"), "the user's own file");
  EXPECT_TRUE(part_files(dev).empty());

  const Json manifest = data_json("manifest.json");
  ASSERT_TRUE(manifest.contains("files"));
  EXPECT_EQ(manifest["files"].size(), 2u);
  EXPECT_EQ(manifest["files"]["b.ogg"]["sha256"], sha_of(b).toStdString());
  EXPECT_EQ(manifest["files"]["b.ogg"]["size"], b.size());
  EXPECT_EQ(manifest["files"]["b.ogg"]["source_path"], (lib / "sub/b.ogg").string());

  const Json backup = data_json("playlists/" + std::to_string(playlist_id) + ".json");
  EXPECT_EQ(backup["id"], std::to_string(playlist_id));
  EXPECT_EQ(backup["name"], "通勤") << "the stored name without surrounding blanks";
  ASSERT_EQ(backup["tracks"].size(), 2u);
  for (const Json& t : backup["tracks"]) EXPECT_EQ(t["status"], "done") << t.dump();
  EXPECT_EQ(backup["tracks"][0]["device_name"], "a.ogg");

  // Nothing changed: the next sync finds every file in place.
  const SyncReport again = sync();
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.transferred, 0);
  EXPECT_EQ(again.planned, (std::vector<std::pair<QString, int>>{{"skip", 2}}));
  EXPECT_EQ(again.summary(), QStringLiteral("2 首已在设备"));
}

// Rewrites the file in place with its last byte flipped (same size, same inode) and a modification
// time `later_ns` after the one it had (0: the one it had, put back as a tag editor may).
void edit_in_place(const stdfs::path& p, int64_t later_ns) {
  const auto before = file_stamp(fs::from_path(p));
  std::string bytes = fs::read_file(p);
  bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
  test::write_bytes(p, bytes);
  const int64_t when = before->mtime_ns + later_ns;
  const timespec times[2] = {{when / 1000000000, when % 1000000000}, {when / 1000000000, when % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A product is a function of its source: one changed behind its record (a tool that walks the music
// folder), its times put back or not, is made again from the source, so a new device gets what the
// source makes and a device that holds the right copy keeps it. A source edited in place reaches
// every device with its new bytes.
TEST_F(OrchestratorSync, EveryDeviceGetsWhatTheSourceMakesWhateverTouchedTheProduct) {
  struct Case {
    const char* label;
    bool edit_product;
    int64_t later_ns;
  };
  for (const Case& c : {Case{"product edited, a later time", true, 1000000000},
                        Case{"product edited, its time put back", true, 0}, Case{"source edited", false, 1}}) {
    SCOPED_TRACE(c.label);
    const stdfs::path source =
        lib / (std::string(c.edit_product ? "product-" : "source-") + std::to_string(c.later_ns) + ".wav");
    test::write_audio(source, test::AudioKind::WAV);
    add_file(source);
    const std::string device_name = fs::to_path(planned_output_path(fs::from_path(source))).filename().string();
    ASSERT_TRUE(sync().ok());
    ASSERT_EQ(on_device(device_name), fs::read_file(source));

    edit_in_place(c.edit_product ? fs::to_path(planned_output_path(fs::from_path(source))) : source, c.later_ns);
    const std::string wanted = fs::read_file(source);
    // A device that never had the track.
    const stdfs::path first = dev;
    dev = tree.volume(std::string("fresh-") + std::to_string(c.later_ns) + (c.edit_product ? "p" : "s"));
    const SyncReport fresh = sync();
    EXPECT_TRUE(fresh.ok()) << fresh.errors.join('\n').toStdString();
    EXPECT_EQ(on_device(device_name), wanted);
    // The device that has it: an unchanged source leaves its copy alone; an edited one updates it.
    dev = first;
    auto [plan, selected] = orch().preview(request());
    for (const auto& item : plan.items) {
      if (item.device_name == QString::fromStdString(device_name)) {
        EXPECT_EQ(item.action, c.edit_product ? PreviewAction::SKIP : PreviewAction::UPDATE);
      }
    }
    const SyncReport again = orch().execute(request(), plan, selected);
    EXPECT_TRUE(again.ok()) << again.errors.join('\n').toStdString();
    EXPECT_EQ(on_device(device_name), wanted);
    EXPECT_EQ(data_json("manifest.json")["files"][device_name]["sha256"], sha_of(wanted).toStdString());
    EXPECT_EQ(fs::read_file(fs::to_path(planned_output_path(fs::from_path(source)))), wanted)
        << "the product holds what its source makes";
  }
}

// The copy is verified against the fingerprint the product is known by, and against what the
// medium holds. A product whose bytes are not the ones its record states (products are not
// flushed: a crash can keep the record and lose the bytes) is made again once and copied from
// there; a copy the medium does not hold as written fails the item, and the device keeps no file
// under its name.
TEST_F(OrchestratorSync, AProductNotAsRecordedIsMadeAgainAndABadCopyOnTheMediumFails) {
  enum class Fault { BYTES_BEHIND_RECORD, RECORD_DIGEST, MEDIUM };
  struct Case {
    const char* label;
    Fault fault;
    bool lands;
  };
  for (const Case& c : {Case{"product bytes changed behind its record's back", Fault::BYTES_BEHIND_RECORD, true},
                        Case{"record states another digest", Fault::RECORD_DIGEST, true},
                        Case{"medium holds other bytes", Fault::MEDIUM, false}}) {
    SCOPED_TRACE(c.label);
    dev = tree.volume("vol-" + std::to_string(static_cast<int>(c.fault)));
    const std::string name = "track" + std::to_string(static_cast<int>(c.fault)) + ".wav";
    test::write_audio(lib / name, test::AudioKind::WAV);
    const int64_t id = add_file(lib / name);
    // The preview makes the product and its record.
    orch().preview(request());
    const stdfs::path product = fs::to_path(planned_output_path(fs::from_path(lib / name)));
    const QString product_text = fs::from_path(product);
    ASSERT_TRUE(product_records::find(product_text));
    Json j = *product_records::find(product_text);
    if (c.fault == Fault::BYTES_BEHIND_RECORD) {
      // Other bytes of the same size, and a record that states the file's stamp as it is now.
      std::string bytes = fs::read_file(product);
      bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
      test::write_bytes(product, bytes);
      const std::optional<FileStamp> now = file_stamp(fs::from_path(product));
      ASSERT_TRUE(now);
      j["product_stamp"] =
          Json{{"size", now->size}, {"mtime_ns", now->mtime_ns}, {"inode", now->inode}, {"ctime_ns", now->ctime_ns}};
      product_records::put(product_text, j);
    } else if (c.fault == Fault::RECORD_DIGEST) {
      j["product_sha256"] = std::string(64, 'a');
      product_records::put(product_text, j);
    }
    const auto previous = detail::set_after_write_hook([&](const stdfs::path& part) {
      if (c.fault != Fault::MEDIUM) return;
      std::string bytes = fs::read_file(part);
      bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
      test::write_bytes(part, bytes);
    });
    test::LogCapture logs(QStringLiteral("corvalen"));
    const SyncReport report = sync();
    detail::set_after_write_hook(previous);
    const stdfs::path landed = dev / product.filename();
    if (c.lands) {
      EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
      EXPECT_EQ(report.transferred, 1);
      EXPECT_EQ(on_device(landed.filename().string()), fs::read_file(lib / name));
      EXPECT_EQ(fs::read_file(product), fs::read_file(lib / name));
      EXPECT_EQ(data_json("manifest.json")["files"][landed.filename().string()]["sha256"],
                sha_of(fs::read_file(lib / name)).toStdString());
      EXPECT_TRUE(
          logs.has(WARNING, QStringLiteral("后处理产物与记录不符，重新生成: ") + fs::from_path(product.filename())));
    } else {
      EXPECT_EQ(report.transferred, 0);
      EXPECT_EQ(report.failed, 1);
      EXPECT_TRUE(report.errors.join('\n').contains(QStringLiteral("SHA-256 校验失败")))
          << report.errors.join('\n').toStdString();
      EXPECT_FALSE(stdfs::exists(landed));
    }
    EXPECT_TRUE(part_files(dev).empty());
    remove(id);
  }
}

// A library on a medium whose driver numbers files anew at each mount (exFAT through FUSE): after
// the medium was unplugged and plugged in again, an unchanged re-sync takes every product as it
// is, and the products folder's records stay as they were.
TEST_F(OrchestratorSync, ProductsOfALibraryOnARenumberingMediumSurviveARemount) {
  test::RenumberingMedium medium(lib);
  for (const char* name : {"a.wav", "b.flac", "c.wav"})
    test::write_audio(lib / name, std::string(name).ends_with(".flac") ? test::AudioKind::FLAC : test::AudioKind::WAV);
  for (const char* name : {"a.wav", "b.flac", "c.wav"}) add_file(lib / name);
  ASSERT_EQ(sync().transferred, 3);
  const stdfs::path products = lib / ".corvalen-postprocess";
  const auto folder = [&] {
    std::map<std::string, std::pair<QString, int64_t>> out;  // name -> digest, change time
    for (const auto& e : stdfs::directory_iterator(products)) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out[e.path().filename().string()] = {sha_of(fs::read_file(e.path())),
                                           int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    }
    return out;
  };
  const auto before = folder();
  for (int remount = 0; remount < 2; ++remount) {
    SCOPED_TRACE(remount);
    medium.remount();
    const SyncReport again = sync();
    EXPECT_TRUE(again.ok()) << again.errors.join('\n').toStdString();
    EXPECT_EQ(again.transferred, 0);
    EXPECT_EQ(folder(), before) << "no product made again, no record written";
  }
}

// A source on a medium whose stamps hold no inode and whose driver gives no change time of its own
// (exFAT through FUSE reports the modification time) rewritten in place, its size and time put
// back: its stamp is the one the library's row and the product's record state beside the old
// digest. As a quick check by size and time trusts it, an unchanged re-sync reads no source, and
// the device keeps the old audio; once the time moves, the next sync reads the source again and
// the device gets the new audio. Where another library made the new product meanwhile (its record
// states the new digest, this library still the old one), that product is taken or made again,
// never failed for ever.
TEST_F(OrchestratorSync, ASourceRewrittenInPlaceWithItsStampKeptIsReadAgainOnceItsTimeMoves) {
  test::RenumberingMedium medium(lib);
  for (const bool other_made_it : {false, true}) {
    SCOPED_TRACE(other_made_it ? "another library made the new product" : "this library's own product");
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const stdfs::path source = lib / (other_made_it ? "b.wav" : "a.wav");
    test::write_audio(source, test::AudioKind::WAV, {}, 0.5);
    const int64_t id = add_file(source);
    ASSERT_TRUE(sync().ok());
    const QString product = planned_output_path(fs::from_path(source));
    const std::string landed = fs::to_path(product).filename().string();
    const std::string old_audio = on_device(landed);

    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    std::string bytes = fs::read_file(source);
    bytes[bytes.size() - 2] = static_cast<char>(bytes[bytes.size() - 2] ^ 0x55);
    test::write_bytes(source, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    // What the medium shows: the stamp the library and the record hold, with the old digest.
    const std::optional<FileStamp> now = file_stamp(fs::from_path(source));
    ASSERT_TRUE(now);
    ASSERT_EQ(now->inode, 0);
    {
      auto conn = library.open();
      conn->execute("UPDATE tracks SET mtime_ns = ?, inode = ?, ctime_ns = ? WHERE id = ?",
                    {static_cast<long long>(now->mtime_ns), static_cast<long long>(now->inode),
                     static_cast<long long>(now->ctime_ns), id});
      conn->commit();
    }
    const Json stamp{
        {"size", now->size}, {"mtime_ns", now->mtime_ns}, {"inode", now->inode}, {"ctime_ns", now->ctime_ns}};
    if (other_made_it) {
      const test::LibraryFixture other{appdata.file("other.db"), lib, QStringLiteral("游泳")};
      other.add_file(source);
      SyncRequest theirs = request_in(other);
      theirs.device.mount_path = fs::from_path(tree.volume("vol-other"));
      ASSERT_TRUE(sync(theirs).ok());
      ASSERT_EQ(fs::read_file(fs::to_path(product)), bytes) << "the other library made the new product";
    } else {
      Json record = *product_records::find(product);
      record["source_stamp"] = stamp;
      product_records::put(product, record);
    }
    if (!other_made_it) {
      const SyncReport quick = sync();
      EXPECT_TRUE(quick.ok()) << quick.errors.join('\n').toStdString();
      EXPECT_EQ(quick.transferred, 0);
      EXPECT_EQ(on_device(landed), old_audio) << "trusted by its size and time";
    }
    // The next change of the time (a touch, a tag editor) makes it seen.
    const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 2, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), later, 0), 0);
    for (int round = 0; round < 2; ++round) {
      const SyncReport report = sync();
      EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
      EXPECT_EQ(report.transferred, round == 0 ? 1 : 0);
      EXPECT_EQ(on_device(landed), bytes);
    }
    EXPECT_NE(bytes, old_audio);
    remove(id);
  }
}

// Sources named alike but for the letter case of the extension (a scan that keeps duplicates
// catalogues them all) each have a product of their own: each lands with its own bytes, and the
// next sync finds every one in place.
TEST_F(OrchestratorSync, SourcesNamedAlikeButForCaseEachLandWithTheirOwnBytes) {
  const std::vector<std::string> names = {"Song.MP3", "Song.Mp3", "Song.mp3"};
  for (size_t i = 0; i < names.size(); ++i) {
    test::write_audio(lib / names[i], test::AudioKind::MP3, {}, 0.3 + 0.2 * static_cast<double>(i));
    add_file(lib / names[i]);
  }
  const SyncReport first = sync();
  ASSERT_TRUE(first.ok()) << first.errors.join('\n').toStdString();
  EXPECT_EQ(first.transferred, 3);
  const Json files = data_json("manifest.json")["files"];
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string product = planned_output_path(fs::from_path(lib / name)).toStdString();
    std::string landed;
    for (const auto& [device_name, rec] : files.items())
      if (rec["source_path"] == product) landed = device_name;
    ASSERT_FALSE(landed.empty()) << "no device file of " << product;
    EXPECT_EQ(on_device(landed), fs::read_file(lib / name));
  }
  const SyncReport again = sync();
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.planned, (std::vector<std::pair<QString, int>>{{"skip", 3}}));
}

// A source's product keeps its name whatever else comes into or goes from its folder: a file named
// as it is but for the letter case of the extension that appears after a sync (synced in a
// playlist of its own) or goes (taken out of the playlist and deleted) leaves every device file
// with the bytes of the source it was made from, removes only the twin's own copy, and the next
// sync finds each file in place. On a medium that ignores case as well.
TEST_F(OrchestratorSync, ATwinThatAppearsOrGoesLeavesEveryDeviceFileItsOwnSources) {
  struct Case {
    const char* what;
    std::vector<std::string> first;  // the playlist at the first sync, in order
    bool appears;                    // Song.wav appears after it; else it goes
    std::vector<std::pair<QString, int>> planned;
  };
  const std::vector<Case> cases = {
      {"appears", {"Song.WAV"}, true, {{"add", 1}}},
      {"goes", {"Song.WAV", "Song.wav"}, false, {{"skip", 1}, {"delete", 1}}},
  };
  int round = 0;
  for (const bool case_blind : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (case_blind ? " (case-blind medium)" : ""));
      const test::CaseBlindFolders blind(case_blind);
      stdfs::remove_all(dev);
      stdfs::create_directories(dev);
      const stdfs::path folder = lib / ("round" + std::to_string(++round));
      auto conn = library.open();
      storage::PlaylistRepo playlists(*conn);
      const int64_t first = playlists.create(QStringLiteral("首次 %1").arg(round));
      std::map<std::string, int64_t> ids;
      const auto catalogue = [&](const std::string& name, double seconds) {
        test::write_audio(folder / name, test::AudioKind::WAV, {}, seconds);
        ids[name] = add_file(folder / name, true);
      };
      for (size_t i = 0; i < c.first.size(); ++i) {
        catalogue(c.first[i], 0.3 + 0.2 * static_cast<double>(i));
        playlists.add_track(first, ids[c.first[i]]);
      }
      SyncRequest req = request();
      req.playlist_id = first;
      ASSERT_TRUE(sync(req).ok());
      // Contents by their SHA-256, so that a failure reads.
      const auto digest = [](const stdfs::path& p) { return sha_of(fs::read_file(p)); };
      std::map<std::string, QString> landed;  // device name -> content, as the first sync left them
      const Json manifest = data_json("manifest.json");
      for (const auto& [name, rec] : manifest["files"].items()) landed[name] = digest(dev / name);

      std::set<QString> expected;  // the sources whose bytes the device holds afterwards
      for (const std::string& name : c.first) expected.insert(digest(folder / name));
      if (c.appears) {
        catalogue("Song.wav", 0.7);
        expected.insert(digest(folder / "Song.wav"));
        req.playlist_id = playlists.create(QStringLiteral("孪生 %1").arg(round));
        playlists.add_track(req.playlist_id, ids["Song.wav"]);
      } else {
        expected.erase(digest(folder / "Song.wav"));
        playlists.remove_track(first, ids["Song.wav"]);
        stdfs::remove(folder / "Song.wav");
      }
      req.confirm_deletions = true;
      auto [plan, selected] = orch().preview(req);
      EXPECT_EQ(plan.counts(), c.planned);
      const SyncReport report = orch().execute(req, plan, selected);
      ASSERT_TRUE(report.ok()) << report.errors.join('\n').toStdString();

      std::multiset<QString> held;
      for (const auto& e : stdfs::directory_iterator(dev))
        if (e.is_regular_file()) held.insert(digest(e.path()));
      EXPECT_EQ(held, std::multiset<QString>(expected.begin(), expected.end()))
          << "one file per source, each with its own bytes";
      for (const auto& [name, content] : landed)
        if (stdfs::exists(dev / name)) {
          EXPECT_EQ(digest(dev / name), content) << name;
        }
      const Json files = data_json("manifest.json")["files"];
      EXPECT_EQ(files.size(), expected.size());
      // The manifest names the library file each copy was made from.
      for (const auto& [name, rec] : files.items())
        EXPECT_EQ(digest(rec.value("origin", "")), digest(dev / name)) << name;
      for (const int64_t playlist : {first, req.playlist_id}) {
        SyncRequest again = request();
        again.playlist_id = playlist;
        const auto [next, unused] = orch().preview(again);
        for (const auto& [action, count] : next.counts()) EXPECT_EQ(action, QStringLiteral("skip")) << playlist;
      }
    }
  }
}

// One file reached through two music folders (one inside the other) is two rows of one source:
// the device holds a file for each, the playlist's backup names each of them once, the preview of
// another playlist to the same device proposes deleting neither, and removing one row removes
// exactly its copy.
TEST_F(OrchestratorSync, OneFileThroughTwoMusicFoldersHasADeviceFilePerRow) {
  test::write_audio(lib / "pop/song.wav", test::AudioKind::WAV);
  add_file(lib / "pop/song.wav");
  // The same file again, as a music folder inside the library gives it a row of its own.
  const int64_t inner_row = add_row_of_inner_folder(lib / "pop/song.wav");
  const SyncReport first = sync();
  ASSERT_TRUE(first.ok()) << first.errors.join('\n').toStdString();
  std::vector<std::string> backed_up;
  const Json backup = data_json("playlists/" + std::to_string(playlist_id) + ".json");
  for (const Json& t : backup["tracks"]) backed_up.push_back(t["device_name"].get<std::string>());
  std::sort(backed_up.begin(), backed_up.end());
  EXPECT_EQ(backed_up, (std::vector<std::string>{"song-processed-2.wav", "song-processed.wav"}));
  for (const std::string& name : backed_up) EXPECT_EQ(on_device(name), fs::read_file(lib / "pop/song.wav"));

  // Another playlist to the same device.
  int64_t other = 0;
  {
    auto conn = library.open();
    other = storage::PlaylistRepo(*conn).create(QStringLiteral("另一个"));
  }
  SyncRequest req = request();
  req.playlist_id = other;
  add("b.ogg", "another song", true);
  {
    auto conn = library.open();
    const auto row = conn->query_one("SELECT id FROM tracks WHERE path = ?", {fs::from_path(lib / "b.ogg")});
    ASSERT_TRUE(row);
    storage::PlaylistRepo(*conn).add_track(other, row->at(0).to_int());
  }
  auto [plan, selected] = orch().preview(req);
  EXPECT_TRUE(plan.deletions().empty()) << plan.deletions().front()->device_name.toStdString();

  remove(inner_row);
  SyncRequest again = request();
  again.confirm_deletions = true;
  const SyncReport removed = sync(again);
  EXPECT_TRUE(removed.ok()) << removed.errors.join('\n').toStdString();
  EXPECT_EQ(removed.planned, (std::vector<std::pair<QString, int>>{{"skip", 1}, {"delete", 1}}));
  EXPECT_EQ(removed.deleted, 1);
  std::vector<std::string> left;
  for (const std::string& name : backed_up)
    if (stdfs::exists(dev / name)) left.push_back(name);
  ASSERT_EQ(left.size(), 1u);
  std::vector<std::string> recorded;
  const Json manifest = data_json("manifest.json");
  for (const auto& entry : manifest["files"].items()) recorded.push_back(entry.key());
  EXPECT_EQ(recorded, left);
  EXPECT_EQ(on_device(left[0]), fs::read_file(lib / "pop/song.wav"));
}

// Rows of one playlist that name songs of one file name, one file among them reached through two
// music folders (a row each): each row keeps its device name whichever other row leaves, so no
// song is copied again and the device holds a file per row.
TEST_F(OrchestratorSync, EveryRowKeepsItsDeviceNameWhenAnotherLeaves) {
  std::vector<int64_t> rows;
  double length = 0.3;
  for (const char* folder : {"A", "B", "R"}) {
    test::write_audio(lib / folder / "Song.wav", test::AudioKind::WAV, {}, length += 0.1);
    rows.push_back(add_file(lib / folder / "Song.wav"));
  }
  // The file of R again, as a music folder inside the library gives it a row of its own.
  rows.push_back(add_row_of_inner_folder(lib / "R/Song.wav"));
  ASSERT_TRUE(sync().ok());
  const auto files_on_device = [&] {
    QStringList names;
    for (const auto& e : stdfs::directory_iterator(dev))
      if (e.is_regular_file()) names << fs::from_path(e.path().filename());
    names.sort();
    return names;
  };
  ASSERT_EQ(files_on_device().size(), 4);
  SyncRequest req = request();
  req.confirm_deletions = true;
  for (const int64_t leaving : {rows[1], rows[2]}) {
    SCOPED_TRACE(leaving == rows[1] ? "a row of another file" : "one of the two rows of one file");
    const QStringList before = files_on_device();
    remove(leaving);
    const SyncReport report = sync(req);
    EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    EXPECT_EQ(report.transferred, 0) << "no song copied again";
    EXPECT_EQ(report.deleted, 1);
    const QStringList after = files_on_device();
    EXPECT_EQ(after.size(), before.size() - 1) << after.join(' ').toStdString();
    for (const QString& name : after) EXPECT_TRUE(before.contains(name)) << name.toStdString();
  }
}

// The preview makes its products under their folder's lock: while another run holds it, nothing
// is made and the wait is told, and the products are made once the lock is free.
TEST_F(OrchestratorSync, APreviewMakesNoProductWhileAnotherRunHoldsTheirFolder) {
  test::write_audio(lib / "a.wav", test::AudioKind::WAV);
  add_file(lib / "a.wav");
  const QString source = fs::from_path(lib / "a.wav");
  const QString folder = outputs_dir(source);
  stdfs::create_directories(fs::to_path(folder));
  std::optional<product_records::FolderLock> other(std::in_place, folder);
  test::WaitingWork preview([&](const test::WaitingWork::Notice& on_wait) {
    SyncRequest req = request();
    req.on_wait = on_wait;
    orch().preview(req);
  });
  EXPECT_TRUE(preview.waits()) << "the preview went on while another run held the folder";
  EXPECT_FALSE(stdfs::exists(fs::to_path(planned_output_path(source))));
  other.reset();
  EXPECT_EQ(preview.finish(), QStringList{product_records::waiting_line(folder)});
  EXPECT_TRUE(postprocess_ready(source));
}

// A run whose plan was made before another run copied its files (two syncs started at once) takes
// them as they are: they count as on the device, not as transferred.
TEST_F(OrchestratorSync, FilesAnotherRunCopiedCountAsOnTheDevice) {
  add("a.ogg", "first");
  add("b.ogg", "second");
  auto [plan, selected] = orch().preview(request());
  ASSERT_TRUE(sync().ok());
  const SyncReport late = orch().execute(request(), plan, selected);
  EXPECT_TRUE(late.ok()) << late.errors.join('\n').toStdString();
  EXPECT_EQ(late.transferred, 0);
  EXPECT_EQ(late.adopted, 2);
  EXPECT_EQ(late.summary(), QStringLiteral("2 首已在设备"));
}

// A closing save that fails (a full device) ends the run with its results and the reason, not
// with an error in place of the report.
TEST_F(OrchestratorSync, AFailingClosingSaveIsReportedWithTheResults) {
  add("a.ogg", "first");
  const auto previous = detail::set_manifest_saver([](const stdfs::path&, const storage::DeviceManifest&) {
    throw stdfs::filesystem_error("write", "manifest.json.tmp", std::make_error_code(std::errc::no_space_on_device));
  });
  SyncReport report;
  EXPECT_NO_THROW(report = sync());
  detail::set_manifest_saver(previous);
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.transferred, 1);
  ASSERT_EQ(report.errors.size(), 1);
  EXPECT_TRUE(report.errors[0].startsWith(QStringLiteral("manifest 保存失败: "))) << report.errors[0].toStdString();
  EXPECT_EQ(on_device("a.ogg"), "first");
}

TEST_F(OrchestratorSync, RemovedTrackIsDeletedOnlyWhenConfirmed) {
  struct Case {
    std::optional<bool> confirm;
    int deleted;
  };
  for (const Case c : {Case{std::nullopt, 0}, Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.confirm ? (*c.confirm ? "confirmed" : "declined") : "undecided");
    // A fresh device per case.
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const int64_t keep = add("keep.ogg", "keep");
    const int64_t gone = add("gone.ogg", "gone");
    ASSERT_TRUE(sync().ok());
    remove(gone);

    SyncRequest req = request();
    req.confirm_deletions = c.confirm;
    auto [plan, selected] = orch().preview(req);
    ASSERT_EQ(plan.deletions().size(), 1u);
    EXPECT_EQ(plan.deletions()[0]->device_name, QStringLiteral("gone.ogg"));
    EXPECT_TRUE(plan.deletions()[0]->needs_confirm());

    const SyncReport report = orch().execute(req, plan, selected);
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.planned_count(QStringLiteral("delete")), 1) << "counted whether or not it runs";
    EXPECT_EQ(report.deleted, c.deleted);
    EXPECT_EQ(stdfs::exists(dev / "gone.ogg"), c.deleted == 0);
    EXPECT_EQ(on_device("keep.ogg"), "keep");
    const Json manifest = data_json("manifest.json");
    EXPECT_EQ(manifest["files"].contains("gone.ogg"), c.deleted == 0);
    // A deletion not carried out stays the playlist's to carry out at a later sync.
    const Json backup = data_json("playlists/" + std::to_string(playlist_id) + ".json");
    EXPECT_EQ(backup.contains("removed"), c.deleted == 0);
    if (c.deleted == 0) {
      EXPECT_EQ(backup["removed"], Json::array({{{"device_name", "gone.ogg"},
                                                 {"source_path", (lib / "gone.ogg").string()},
                                                 {"sha256", sha_of("gone").toStdString()}}}));
      SyncRequest later = request();
      later.confirm_deletions = true;
      EXPECT_EQ(sync(later).deleted, 1);
      EXPECT_FALSE(stdfs::exists(dev / "gone.ogg"));
      EXPECT_FALSE(data_json("playlists/" + std::to_string(playlist_id) + ".json").contains("removed"));
    }
    remove(keep);
  }
}

TEST_F(OrchestratorSync, AFolderAddedAsADeviceInsideASyncedDevicePlansOnlyItsOwnFiles) {
  add("keep.ogg", "keep");
  const int64_t gone = add("gone.ogg", "gone");
  ASSERT_TRUE(sync().ok());  // the whole volume: its manifest lists both files
  remove(gone);

  // Another library knows only a folder inside that device, added by the user as a device.
  const stdfs::path inner = DeviceTree::dir(dev / "inner");
  SyncRequest req = request();
  req.device.mount_path = fs::from_path(inner);
  req.device.device_key = devices::detail::custom_device_key(fs::from_path(inner));
  auto [plan, selected] = orch().preview(req);
  EXPECT_TRUE(plan.deletions().empty()) << "the outer device's files are not the folder's";
  EXPECT_EQ(actions(plan), (std::vector<std::pair<PreviewAction, QString>>{{PreviewAction::ADD, "keep.ogg"}}));

  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(fs::read_file(inner / "keep.ogg"), "keep");
  EXPECT_TRUE(stdfs::is_regular_file(inner / ".corvalen" / "manifest.json")) << "the folder keeps its own data";
  EXPECT_EQ(on_device("gone.ogg"), "gone");
  EXPECT_TRUE(data_json("manifest.json")["files"].contains("gone.ogg")) << "the outer manifest is untouched";
}

TEST_F(OrchestratorSync, FailedPreparationsStayAtTheirRows) {
  test::write_bytes(lib / "a.ncm", "encrypted");
  add_file(lib / "a.ncm");
  test::write_audio(lib / "b.mp3", test::AudioKind::MP3, {{"TITLE", {"b"}}});
  add_file(lib / "b.mp3");
  add("c.flac", "not a flac file at all");
  add("d.ogg", "ogg bytes");

  test::LogCapture logs;
  const SyncRequest req = request();
  auto [plan, selected] = orch().preview(req);
  EXPECT_EQ(actions(plan), (std::vector<std::pair<PreviewAction, QString>>{{PreviewAction::FAILED, "a.ncm"},
                                                                           {PreviewAction::ADD, "b-processed.mp3"},
                                                                           {PreviewAction::FAILED, "c.flac"},
                                                                           {PreviewAction::ADD, "d.ogg"}}));
  EXPECT_EQ(plan.items[0].reason, QStringLiteral("NCM 转换失败: 退出码 1"));
  EXPECT_TRUE(plan.items[2].reason.startsWith(QStringLiteral("音频后处理失败: ")))
      << plan.items[2].reason.toStdString();
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(fs::to_path(selected[0].path).filename(), "b-processed.mp3");
  EXPECT_EQ(selected[1].path, fs::from_path(lib / "d.ogg"));
  EXPECT_EQ(conversions, 1);
  QStringList info;
  for (const auto& r : logs.of(LOGGER, INFO)) info << r.message;
  EXPECT_TRUE(info.contains(QStringLiteral("同步前 NCM 转换开始: 选曲内待处理 1")));
  EXPECT_TRUE(info.contains(QStringLiteral("同步后处理: 1 首经校验产物进入传输")));
  const QString ncm_end = info.filter(QStringLiteral("同步前 NCM 转换结束")).value(0);
  EXPECT_TRUE(ncm_end.startsWith(QStringLiteral("同步前 NCM 转换结束: 待处理 1 现场转换 0 复用产物 0 失败 1 耗时 ")))
      << ncm_end.toStdString();

  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.failed, 2);
  EXPECT_EQ(report.transferred, 2);
  ASSERT_EQ(report.errors.size(), 2);
  EXPECT_EQ(report.errors[0], QStringLiteral("a.ncm: NCM 转换失败: 退出码 1"));
  EXPECT_TRUE(report.errors[1].startsWith(QStringLiteral("c.flac: 音频后处理失败: ")));
  EXPECT_EQ(sha_of(on_device("b-processed.mp3")), sha_of(fs::read_file(fs::to_path(selected[0].path))));
  const Json backup = data_json("playlists/" + std::to_string(playlist_id) + ".json");
  EXPECT_EQ(backup["tracks"].size(), 2u) << "the backup is written although tracks failed";
}

// The backup is what makes a run's files its playlist's. A run whose backup cannot be written has
// failed, and says why; a run cancelled midway records what it copied. Either way, another
// playlist's sync with deletions allowed deletes none of those files: where the backup could not be
// written, the files no backup names wait for the thing in its place to be mended, and the sync
// says so.
TEST_F(OrchestratorSync, WhatARunWroteStaysItsPlaylistsWhenItsBackupFailsOrItStopsEarly) {
  struct Case {
    const char* what;
    bool cancel;
  };
  for (const Case c : {Case{"the backup cannot be written", false}, Case{"cancelled midway", true}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    // Names of their own per case: the library keeps what the cases before added.
    const std::string p = c.cancel ? "s" : "f";
    const auto name = [&](const char* n) { return p + n + ".ogg"; };
    const std::vector<int64_t> rows = {add(name("a"), "first"), add(name("b"), "second"), add(name("c"), "third")};
    const std::string backup_file = "playlists/" + std::to_string(playlist_id) + ".json";
    // A folder where the backup file has to go.
    if (!c.cancel) stdfs::create_directories(dev / ".corvalen" / backup_file);
    SyncExecuteOptions o;
    o.check_cancelled = [&] {
      if (c.cancel && stdfs::exists(dev / name("b"))) throw CancelledError();
    };
    test::LogCapture logs;
    if (c.cancel) {
      EXPECT_THROW(sync(request(), o), CancelledError);
      const Json backup = data_json(backup_file);
      std::vector<std::pair<std::string, std::string>> entries;
      for (const Json& t : backup["tracks"]) entries.emplace_back(t["device_name"], t["status"]);
      EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                             {name("a"), "done"}, {name("b"), "done"}, {name("c"), "planned"}}));
    } else {
      const SyncReport report = sync(request(), o);
      EXPECT_FALSE(report.ok());
      EXPECT_TRUE(report.backup_failed);
      EXPECT_EQ(report.transferred, 3);
      EXPECT_EQ(report.summary(), QStringLiteral("已传输 3 首 · 歌单备份失败"));
      ASSERT_EQ(report.errors.size(), 1);
      EXPECT_TRUE(report.errors[0].startsWith(QStringLiteral("歌单备份失败: "))) << report.errors[0].toStdString();
      ASSERT_EQ(logs.of(LOGGER, ERROR).size(), 1u);
      EXPECT_TRUE(logs.of(LOGGER, ERROR)[0].message.startsWith(QStringLiteral("歌单备份失败: ")));
    }
    for (const int64_t row : rows) remove(row);

    // Another playlist, synced with deletions allowed.
    const int64_t fourth = add(name("d"), "fourth", true);
    SyncRequest req = request();
    {
      auto conn = library.open();
      req.playlist_id = storage::PlaylistRepo(*conn).create(QString::fromStdString("另一个 " + p));
      storage::PlaylistRepo(*conn).add_track(req.playlist_id, fourth);
    }
    req.confirm_deletions = true;
    const SyncReport report = sync(req);
    if (c.cancel) {
      EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    } else {
      EXPECT_EQ(report.held_back, 3);
      EXPECT_EQ(report.errors, QStringList{pyfmt("歌单备份损坏（%d.json），无法确认共享关系：本次不删除任何文件，3 "
                                                 "个待删除的文件等备份修复后再删除",
                                                 playlist_id)});
    }
    EXPECT_EQ(report.planned, (std::vector<std::pair<QString, int>>{{"add", 1}}));
    EXPECT_EQ(report.deleted, 0);
    EXPECT_EQ(on_device(name("a")), "first");
    EXPECT_EQ(on_device(name("b")), "second");
    EXPECT_TRUE(data_json("manifest.json")["files"].contains(name("a")));
  }
}

TEST_F(OrchestratorSync, ProbeFailureAbortsBeforeAnyWrite) {
  test::write_bytes(lib / "x.ncm", "encrypted");
  add_file(lib / "x.ncm");
  test::write_bytes(lib / "y.ncm", "encrypted");
  add_file(lib / "y.ncm");
  add("z.ogg", "z");
  SyncRequest req = request();
  auto [plan, selected] = orch().preview(req);
  const auto before = tree_of(dev);

  test::LogCapture logs;
  req.device.writable = false;
  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_EQ(report.failed, 2);
  EXPECT_EQ(report.errors, (QStringList{"x.ncm: NCM 转换失败: 退出码 1", "y.ncm: NCM 转换失败: 退出码 1",
                                        "设备只读或写探测失败: " + fs::from_path(dev)}));
  EXPECT_EQ(report.elapsed_s, 0.0);
  EXPECT_EQ(report.transferred, 0);
  EXPECT_EQ(tree_of(dev), before);
  ASSERT_EQ(logs.of(LOGGER, ERROR).size(), 1u);
  EXPECT_EQ(logs.of(LOGGER, ERROR)[0].message, "同步中止: 设备只读或写探测失败: " + fs::from_path(dev));
  EXPECT_TRUE(logs.of(LOGGER, INFO).empty()) << "no closing line after an abort";
}

TEST_F(OrchestratorSync, ItemProgressOnlyWithoutByteProgress) {
  add("a.ogg", "a");
  add("b.ogg", "b");
  struct Case {
    bool with_transfer;
    int sync_steps;
  };
  for (const Case c : {Case{false, 2}, Case{true, 0}}) {
    SCOPED_TRACE(c.with_transfer ? "with byte progress" : "items only");
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    std::vector<QString> steps;
    int transfers = 0;
    SyncExecuteOptions o;
    o.on_progress = [&](const QString& phase, int64_t done, int64_t total, const QString& detail) {
      EXPECT_EQ(phase, QStringLiteral("sync"));
      EXPECT_EQ(total, 2);
      steps.push_back(pyfmt("%d %s", done, detail));
    };
    if (c.with_transfer) o.on_transfer = [&](const TransferProgress&) { ++transfers; };
    EXPECT_EQ(sync(request(), o).transferred, 2);
    EXPECT_EQ(static_cast<int>(steps.size()), c.sync_steps);
    if (c.sync_steps) {
      EXPECT_EQ(steps, (std::vector<QString>{"1 a.ogg", "2 b.ogg"}));
    }
    EXPECT_EQ(transfers > 0, c.with_transfer);
  }
}

TEST_F(OrchestratorSync, CancellationKeepsWhatLandedInTheManifest) {
  add("a.ogg", "first");
  add("b.ogg", "second");
  const SyncRequest req = request();
  auto [plan, selected] = orch().preview(req);
  int checks = 0;
  SyncExecuteOptions o;
  o.on_progress = [](const QString&, int64_t, int64_t, const QString&) {};
  o.check_cancelled = [&] {
    // The first item runs through; the run stops at the next item boundary.
    if (++checks > 1 && stdfs::exists(dev / "a.ogg")) throw CancelledError();
  };
  test::LogCapture logs;
  EXPECT_THROW(orch().execute(req, plan, selected, o), CancelledError);
  EXPECT_EQ(on_device("a.ogg"), "first");
  EXPECT_FALSE(stdfs::exists(dev / "b.ogg"));
  EXPECT_TRUE(part_files(dev).empty());
  const Json manifest = data_json("manifest.json");
  EXPECT_TRUE(manifest["files"].contains("a.ogg"));
  EXPECT_FALSE(manifest["files"].contains("b.ogg"));
  const Json backup = data_json("playlists/" + std::to_string(playlist_id) + ".json");
  ASSERT_EQ(backup["tracks"].size(), 2u) << "the cancelled run records what it copied";
  EXPECT_EQ(backup["tracks"][0]["status"], "done");
  EXPECT_EQ(backup["tracks"][1]["status"], "planned");
  EXPECT_FALSE(stdfs::exists(dev / ".corvalen" / PENDING_PARTS_FILE));
  for (const auto& r : logs.of(LOGGER, INFO)) EXPECT_FALSE(r.message.startsWith(QStringLiteral("同步完成")));

  // The next sync takes up what is left.
  const SyncReport rest = sync();
  EXPECT_EQ(rest.transferred, 1);
  EXPECT_EQ(rest.planned, (std::vector<std::pair<QString, int>>{{"skip", 1}, {"add", 1}}));
}

// A cancellation answered at any of the run's questions ends it as cancelled, whether it comes
// while the run waits for the device, right after it took it, while the plan is decided again or
// between the copies; one answered before anything was written leaves the device as it was.
TEST_F(OrchestratorSync, EveryAnsweredCancellationEndsTheRun) {
  add("a.ogg", "first");
  add("b.ogg", "second");
  const std::map<std::string, std::string> empty = tree_of(dev);
  const SyncRequest req = request();
  int asked = 0;
  {
    auto [plan, selected] = orch().preview(req);
    SyncExecuteOptions counting;
    counting.check_cancelled = [&] { ++asked; };
    ASSERT_TRUE(orch().execute(req, plan, selected, counting).ok());
  }
  ASSERT_GT(asked, 3);
  for (int at = 1; at <= asked; ++at) {
    SCOPED_TRACE(at);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    auto [plan, selected] = orch().preview(req);
    int calls = 0;
    bool untouched = false;
    SyncExecuteOptions o;
    o.check_cancelled = [&] {
      if (++calls != at) return;
      untouched = tree_of(dev) == empty;
      throw CancelledError();
    };
    EXPECT_THROW(orch().execute(req, plan, selected, o), CancelledError);
    if (untouched) {
      EXPECT_EQ(tree_of(dev), empty) << "written after the cancellation was answered";
    }
  }
}

TEST_F(OrchestratorSync, EmptyOrUnknownPlaylistIsRefused) {
  for (const int64_t id : {playlist_id, playlist_id + 100}) {
    SyncRequest req = request();
    req.playlist_id = id;
    try {
      orch().preview(req);
      ADD_FAILURE() << "no error for id " << id;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), pyfmt("歌单为空或不存在: id=%d", id));
    }
  }
  EXPECT_FALSE(stdfs::exists(dev / ".corvalen"));
}

// A track whose conversion worked once and fails now keeps its earlier device copy: it is neither
// deleted nor dropped from the backup.
TEST_F(OrchestratorSync, EarlierCopyOfATrackThatFailsNowStays) {
  test::write_bytes(lib / "n.ncm", "encrypted");
  add_file(lib / "n.ncm");
  add("o.ogg", "o");
  convert = [this](const QString& src) {
    const stdfs::path out = lib / "n.flac";
    test::write_bytes(out, "converted flac");
    return conversion::ConversionResult{.source = src, .output = fs::from_path(out), .ok = true, .error = {}};
  };
  SyncRequest req = request();
  {
    test::LogCapture logs;
    ASSERT_EQ(sync(req).transferred, 2);
    EXPECT_EQ(on_device("n.flac"), "converted flac");
    // A product recorded in the library and still there is taken without converting again.
    orch().preview(req);
    EXPECT_EQ(conversions, 1);
    QStringList ends;
    for (const auto& r : logs.of(LOGGER, INFO))
      if (r.message.startsWith(QStringLiteral("同步前 NCM 转换结束")))
        ends << r.message.section(QStringLiteral(" 耗时"), 0, 0);
    EXPECT_EQ(ends, (QStringList{"同步前 NCM 转换结束: 待处理 1 现场转换 1 复用产物 0 失败 0",
                                 "同步前 NCM 转换结束: 待处理 1 现场转换 0 复用产物 1 失败 0"}));
  }

  stdfs::remove(lib / "n.flac");
  convert = [](const QString& src) {
    return conversion::ConversionResult{.source = src, .output = {}, .ok = false, .error = "坏了"};
  };
  req.confirm_deletions = true;
  auto [plan, selected] = orch().preview(req);
  EXPECT_EQ(actions(plan), (std::vector<std::pair<PreviewAction, QString>>{{PreviewAction::FAILED, "n.ncm"},
                                                                           {PreviewAction::SKIP, "o.ogg"}}));
  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(on_device("n.flac"), "converted flac");
  const Json backup = data_json("playlists/" + std::to_string(playlist_id) + ".json");
  ASSERT_EQ(backup["tracks"].size(), 2u);
  EXPECT_EQ(backup["tracks"][1]["device_name"], "n.flac");
  EXPECT_EQ(backup["tracks"][1]["status"], "planned");
}

// A song that stays in the library while its file cannot be read (its drive not attached, no
// permission, a failing medium) is no song whose file is gone: the sync copies nothing of it,
// deletes none of its copies, also with deletions allowed, and says why for each song; a copy on
// the device that holds what the library knows of the song stays a skip, and so does one of a
// product that is its source's (the source is not opened for it). Once the files can be read
// again the copies on the device are the songs' as before.
TEST_F(OrchestratorSync, ASongWhoseFileCannotBeReadIsNeitherCopiedNorDeleted) {
  struct Case {
    const char* what;
    int err;  // 0: the music folder is gone and an empty folder stands at its path
  };
  for (const Case c : {Case{"the drive is not attached", 0}, Case{"no permission", EACCES}, Case{"I/O error", EIO}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string p = std::to_string(c.err);  // names of their own per case
    const QString q = QString::fromStdString(p);
    const auto path = [&](const std::string& name) { return lib / (p + name); };
    std::vector<int64_t> rows = {add(p + "a.ogg", "plain " + p)};
    test::write_audio(path("b.mp3"), test::AudioKind::MP3, {{"TITLE", {"b" + p}}});
    rows.push_back(add_file(path("b.mp3")));
    test::write_bytes(path("n.ncm"), "encrypted " + p);
    const int64_t ncm = add_file(path("n.ncm"));
    rows.push_back(ncm);
    rows.push_back(add(p + "c.ogg", "stays readable " + p));
    rows.push_back(add(p + "e.ogg", "edited later " + p));
    convert = [&](const QString& src) {
      test::write_bytes(path("n.flac"), "converted " + p);
      return conversion::ConversionResult{
          .source = src, .output = fs::from_path(path("n.flac")), .ok = true, .error = {}};
    };
    ASSERT_TRUE(sync().ok());
    const std::vector<std::string> copies = {p + "a.ogg", p + "b-processed.mp3", p + "n.flac", p + "e.ogg"};
    std::map<std::string, std::string> before;
    for (const std::string& name : copies) before[name] = on_device(name);
    add(p + "e.ogg", "edited " + p, true);         // its copy is out of date now
    rows.push_back(add(p + "d.ogg", "new " + p));  // never copied yet

    const std::set<stdfs::path> unreadable = {path("a.ogg"),  path("b.mp3"), path("n.ncm"),
                                              path("n.flac"), path("e.ogg"), path("d.ogg")};
    const stdfs::path away = tree.root / ("away" + p);
    detail::SourceOpener previous;
    if (c.err == 0) {
      stdfs::rename(lib, away);
      stdfs::create_directories(lib);
      // One song is there all the same.
      stdfs::rename(away / (p + "c.ogg"), lib / (p + "c.ogg"));
    } else {
      previous = detail::set_source_opener(
          [&](const QString& file) { return unreadable.count(fs::to_path(file)) ? c.err : 0; });
    }
    const QString cause = c.err == 0        ? QStringLiteral("文件不存在或所在磁盘未连接")
                          : c.err == EACCES ? QStringLiteral("无访问权限")
                                            : QStringLiteral("读取失败: Input/output error");
    // A song the device holds no copy of (d.ogg, never copied) is said without one.
    const auto why = [&](const std::string& name) {
      return QStringLiteral("源文件无法读取（") + cause +
             (name == "d.ogg" ? QStringLiteral("），未复制: ") : QStringLiteral("），未复制，设备上已有的副本保留: ")) +
             fs::from_path(path(name));
    };

    SyncRequest req = request();
    req.confirm_deletions = true;
    const int before_conversions = conversions;
    auto [plan, selected] = orch().preview(req);
    // A product that is its source's is taken without opening the source: only a source that is
    // not there fails its row (nothing is made where the drive's folder was).
    const bool gone = c.err == 0;
    const std::pair<PreviewAction, QString> b = {gone ? PreviewAction::FAILED : PreviewAction::SKIP,
                                                 gone ? q + "b.mp3" : q + "b-processed.mp3"};
    const std::pair<PreviewAction, QString> n = {gone ? PreviewAction::FAILED : PreviewAction::SKIP,
                                                 gone ? q + "n.ncm" : q + "n.flac"};
    EXPECT_EQ(actions(plan), (std::vector<std::pair<PreviewAction, QString>>{{PreviewAction::SKIP, q + "a.ogg"},
                                                                             b,
                                                                             n,
                                                                             {PreviewAction::SKIP, q + "c.ogg"},
                                                                             {PreviewAction::FAILED, q + "e.ogg"},
                                                                             {PreviewAction::FAILED, q + "d.ogg"}}));
    if (gone) {
      EXPECT_EQ(plan.items[1].reason, why("b.mp3"));
      EXPECT_EQ(plan.items[2].reason, why("n.ncm"));
    }
    EXPECT_EQ(conversions, before_conversions) << "nothing is converted";
    if (c.err == 0) {
      EXPECT_EQ(tree_of(lib).size(), 1u) << "nothing is made where the drive's folder was";
    }

    const SyncReport report = orch().execute(req, plan, selected);
    EXPECT_EQ(report.deleted, 0);
    EXPECT_EQ(report.transferred, 0);
    EXPECT_EQ(report.failed, gone ? 4 : 2);
    EXPECT_EQ(report.errors, gone ? (QStringList{q + "b.mp3: " + why("b.mp3"), q + "n.ncm: " + why("n.ncm"),
                                                 q + "e.ogg: " + why("e.ogg"), q + "d.ogg: " + why("d.ogg")})
                                  : (QStringList{q + "e.ogg: " + why("e.ogg"), q + "d.ogg: " + why("d.ogg")}));
    for (const std::string& name : copies) EXPECT_EQ(on_device(name), before[name]) << name;
    EXPECT_FALSE(stdfs::exists(dev / (p + "d.ogg")));
    // The copies stay the playlist's: its backup still names each of them.
    std::map<std::string, std::string> backed_up;
    const Json backup = data_json(backup_file(playlist_id));
    for (const Json& t : backup["tracks"])
      backed_up[t["device_name"].get<std::string>()] = t["status"].get<std::string>();
    const std::string taken = gone ? "planned" : "done";
    EXPECT_EQ(backed_up, (std::map<std::string, std::string>{{p + "a.ogg", "done"},
                                                             {p + "b-processed.mp3", taken},
                                                             {p + "c.ogg", "done"},
                                                             {p + "e.ogg", "planned"},
                                                             {p + "n.flac", taken}}));
    // The library keeps the conversion's outcome.
    const auto status =
        library.open()->query_one("SELECT convert_status, converted_path FROM tracks WHERE id = ?", {ncm});
    EXPECT_EQ(status->at(0).to_text(), QStringLiteral("done"));
    EXPECT_EQ(status->at(1).to_text(), fs::from_path(path("n.flac")));

    // Readable again: the copies are the songs', the edited one is brought up to date, the new
    // one arrives.
    if (c.err == 0) {
      stdfs::rename(lib / (p + "c.ogg"), away / (p + "c.ogg"));
      stdfs::remove_all(lib);
      stdfs::rename(away, lib);
    } else {
      detail::set_source_opener(previous);
    }
    const SyncReport again = sync(req);
    EXPECT_TRUE(again.ok()) << again.errors.join('\n').toStdString();
    EXPECT_EQ(again.planned, (std::vector<std::pair<QString, int>>{{"skip", 4}, {"update", 1}, {"add", 1}}));
    EXPECT_EQ(again.deleted, 0);
    EXPECT_EQ(on_device(p + "e.ogg"), "edited " + p);
    EXPECT_EQ(on_device(p + "d.ogg"), "new " + p);
    for (const int64_t row : rows) remove(row);
  }
}

// A song whose file cannot be read takes no room on the device: the songs after it that fit
// without it are all copied.
TEST_F(OrchestratorSync, ASongThatCannotBeReadTakesNoRoom) {
  // Songs of 64 KiB fill whole blocks of 4 KiB and of 64 KiB alike; the room left beside the data
  // folder's reserve (260 KiB for four tracks, rounded up to a block) is three songs'.
  constexpr int64_t SONG = 64 * 1024;
  add("gone.ogg", std::string(SONG, 'g'));
  for (const char* n : {"a", "b", "c"}) add(std::string(n) + ".ogg", std::string(SONG, n[0]));
  const detail::SourceOpener previous = detail::set_source_opener(
      [gone = fs::from_path(lib / "gone.ogg")](const QString& file) { return file == gone ? EIO : 0; });
  SyncRequest req = request();
  req.device.free_bytes = 3 * SONG + 320 * 1024;
  auto [plan, selected] = orch().preview(req);
  const SyncReport report = orch().execute(req, plan, selected);
  detail::set_source_opener(previous);
  EXPECT_EQ(actions(plan), (std::vector<std::pair<PreviewAction, QString>>{{PreviewAction::FAILED, "gone.ogg"},
                                                                           {PreviewAction::ADD, "a.ogg"},
                                                                           {PreviewAction::ADD, "b.ogg"},
                                                                           {PreviewAction::ADD, "c.ogg"}}));
  EXPECT_EQ(report.transferred, 3);
  EXPECT_EQ(report.failed, 1);
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(on_device(std::string(n) + ".ogg"), std::string(SONG, n[0]));
}

TEST_F(OrchestratorSync, OlderDataFolderIsMigratedOnlyByExecute) {
  add("a.ogg", "a");
  // An older data folder with one recorded file.
  DeviceTree::write(
      dev / "corvalen/manifest.json",
      R"({"version": 1, "files": {"old.ogg": {"sha256": "00", "size": 1, "source_path": "/x/old.ogg"}}})");
  const SyncRequest req = request();
  const auto before = tree_of(dev);
  auto [plan, selected] = orch().preview(req);
  EXPECT_EQ(tree_of(dev), before) << "preview never migrates";

  int migrations = 0;
  const LayoutMigrator prev = detail::set_layout_migrator([&](const devices::DeviceLayout&) {
    ++migrations;
    stdfs::rename(dev / "corvalen", dev / "corvalen.legacy-x");
    return MigrationOutcome{};
  });
  const SyncReport report = orch().execute(req, plan, selected);
  detail::set_layout_migrator(prev);
  EXPECT_EQ(migrations, 1);
  EXPECT_TRUE(report.layout_migrated);
  EXPECT_EQ(report.transferred, 1);
  EXPECT_TRUE(stdfs::exists(dev / ".corvalen/manifest.json"));
}

TEST_F(OrchestratorSync, ExecuteRunsTheRealMigration) {
  add("a.ogg", "a");
  DeviceTree::write(dev / "old.ogg", "old");
  DeviceTree::write(
      dev / "corvalen/manifest.json",
      pyfmt(R"({"version": 1, "files": {"old.ogg": {"sha256": "%s", "size": 3, "source_path": "/x/old.ogg"}}})",
            sha_of("old"))
          .toStdString());
  const SyncRequest req = request();
  auto [plan, selected] = orch().preview(req);
  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
  EXPECT_TRUE(report.layout_migrated);
  EXPECT_FALSE(stdfs::exists(dev / "corvalen")) << "the older folder is moved aside";
  const Json manifest = data_json("manifest.json");
  EXPECT_TRUE(manifest["files"].contains("old.ogg"));
  EXPECT_TRUE(manifest["files"].contains("a.ogg"));
  EXPECT_EQ(on_device("old.ogg"), "old") << "an unconfirmed sync deletes nothing";
}

TEST_F(OrchestratorSync, FailedMigrationStopsBeforeAnyCopy) {
  add("a.ogg", "a");
  DeviceTree::write(
      dev / "corvalen/manifest.json",
      R"({"version": 1, "files": {"old.ogg": {"sha256": "00", "size": 1, "source_path": "/x/old.ogg"}}})");
  const SyncRequest req = request();
  auto [plan, selected] = orch().preview(req);
  const LayoutMigrator prev = detail::set_layout_migrator(
      [](const devices::DeviceLayout&) { return MigrationOutcome{.ok = false, .error = "锁被占用"}; });
  try {
    orch().execute(req, plan, selected);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("设备数据整理失败: 锁被占用"));
  }
  detail::set_layout_migrator(prev);
  EXPECT_FALSE(stdfs::exists(dev / "a.ogg"));
}

// Two runs planned before either held the device (both started while another run held it): one
// drops a song, the other adds it. Whichever runs first, the run decides its deletions and skips
// from what the device records once it holds it, so the song stays on the device for the playlist
// that has it and its backup tells the truth.
TEST_F(OrchestratorSync, RunsPlannedBeforeTheyHeldTheDeviceDecideFromWhatItRecordsThen) {
  for (const bool dropping_first : {false, true}) {
    SCOPED_TRACE(dropping_first ? "the run that drops the song goes first" : "the run that adds it goes first");
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string tag = dropping_first ? "1" : "2";
    const int64_t x = add("x" + tag + ".ogg", "the song " + tag, true);
    const int64_t k = add("k" + tag + ".ogg", "kept " + tag, true);
    const int64_t dropping = playlist(QString::fromStdString("放下 " + tag), {x, k});
    ASSERT_TRUE(sync(request_for(dropping)).ok());
    {
      auto conn = library.open();
      storage::PlaylistRepo(*conn).remove_track(dropping, x);
    }
    const int64_t adding = playlist(QString::fromStdString("加入 " + tag), {x});
    const SyncRequest drop_req = request_for(dropping, true), add_req = request_for(adding, true);
    const auto [drop_plan, drop_selected] = orch().preview(drop_req);
    const auto [add_plan, add_selected] = orch().preview(add_req);
    ASSERT_EQ(drop_plan.counts(), (std::vector<std::pair<QString, int>>{{"skip", 1}, {"delete", 1}}));
    ASSERT_EQ(add_plan.counts(), (std::vector<std::pair<QString, int>>{{"skip", 1}}));

    const std::string song = "x" + tag + ".ogg";
    SyncReport first_report, second_report;
    {
      // Another run holds the device when the second run starts: it waits its turn, while the
      // holder (this thread) runs the first one.
      const auto io = devices::DeviceIo::open(dev);
      std::optional<devices::DeviceLock> holder(std::in_place, *io, dev / ".corvalen");
      test::WaitingWork second([&](const test::WaitingWork::Notice& on_wait) {
        SyncRequest req = dropping_first ? add_req : drop_req;
        req.on_wait = on_wait;
        second_report = dropping_first ? orch().execute(req, add_plan, add_selected)
                                       : orch().execute(req, drop_plan, drop_selected);
      });
      ASSERT_TRUE(second.waits());
      first_report = dropping_first ? orch().execute(drop_req, drop_plan, drop_selected)
                                    : orch().execute(add_req, add_plan, add_selected);
      EXPECT_EQ(stdfs::exists(dev / song), !dropping_first);
      holder.reset();
      second.finish();
    }
    const SyncReport& drop_report = dropping_first ? first_report : second_report;
    const SyncReport& add_report = dropping_first ? second_report : first_report;
    EXPECT_TRUE(drop_report.ok()) << drop_report.errors.join('\n').toStdString();
    EXPECT_TRUE(add_report.ok()) << add_report.errors.join('\n').toStdString();
    ASSERT_TRUE(stdfs::exists(dev / song)) << "the song of the playlist that has it is on the device";
    EXPECT_EQ(on_device(song), "the song " + tag);
    if (dropping_first) {
      EXPECT_EQ(drop_report.deleted, 1);
      EXPECT_EQ(add_report.transferred, 1) << "copied again";
      EXPECT_EQ(add_report.on_device(), 0) << "not counted as there";
    } else {
      EXPECT_EQ(drop_report.deleted, 0);
      EXPECT_EQ(drop_report.planned, (std::vector<std::pair<QString, int>>{{"skip", 1}}));
      EXPECT_EQ(add_report.summary(), QStringLiteral("1 首已在设备"));
    }
    const Json backup = data_json(backup_file(adding));
    ASSERT_EQ(backup["tracks"].size(), 1u);
    EXPECT_EQ(backup["tracks"][0]["device_name"], song);
    EXPECT_EQ(backup["tracks"][0]["status"], "done");
    EXPECT_TRUE(data_json("manifest.json")["files"].contains(song));
  }
}

// Two playlists let go of the song they share while both wait for the device: each run's plan,
// made while the other still held the song, keeps the file, and neither forgets it: both backups
// keep it as a removed row, and a later sync with deletions allowed deletes it.
TEST_F(OrchestratorSync, AFileTwoPlaylistsLetGoWhileBothWaitIsDeletedLater) {
  const int64_t x = add("both.ogg", "the shared song", true);
  const int64_t k1 = add("k1.ogg", "first's own", true);
  const int64_t k2 = add("k2.ogg", "second's own", true);
  const int64_t first = playlist(QStringLiteral("甲"), {x, k1});
  const int64_t second = playlist(QStringLiteral("乙"), {x, k2});
  ASSERT_TRUE(sync(request_for(first)).ok());
  ASSERT_TRUE(sync(request_for(second)).ok());
  {
    auto conn = library.open();
    storage::PlaylistRepo(*conn).remove_track(first, x);
    storage::PlaylistRepo(*conn).remove_track(second, x);
  }
  const SyncRequest first_req = request_for(first, true), second_req = request_for(second, true);
  const auto [first_plan, first_selected] = orch().preview(first_req);
  const auto [second_plan, second_selected] = orch().preview(second_req);
  for (const SyncPlan* plan : {&first_plan, &second_plan}) {
    EXPECT_TRUE(plan->deletions().empty());
    EXPECT_EQ(plan->kept_for_others, 1);
  }
  SyncReport first_report, second_report;
  {
    const auto io = devices::DeviceIo::open(dev);
    std::optional<devices::DeviceLock> holder(std::in_place, *io, dev / ".corvalen");
    test::WaitingWork waiting([&](const test::WaitingWork::Notice& on_wait) {
      SyncRequest req = second_req;
      req.on_wait = on_wait;
      second_report = orch().execute(req, second_plan, second_selected);
    });
    ASSERT_TRUE(waiting.waits());
    first_report = orch().execute(first_req, first_plan, first_selected);
    holder.reset();
    waiting.finish();
  }
  for (const SyncReport* r : {&first_report, &second_report}) {
    EXPECT_TRUE(r->ok()) << r->errors.join('\n').toStdString();
    EXPECT_EQ(r->deleted, 0);
  }
  EXPECT_EQ(on_device("both.ogg"), "the shared song");
  for (const int64_t p : {first, second}) {
    const Json removed = data_json(backup_file(p))["removed"];
    ASSERT_EQ(removed.size(), 1u) << p;
    EXPECT_EQ(removed[0]["device_name"], "both.ogg");
    EXPECT_EQ(removed[0]["sha256"], sha_of("the shared song").toStdString());
  }

  const SyncReport later = sync(first_req);
  EXPECT_TRUE(later.ok()) << later.errors.join('\n').toStdString();
  EXPECT_EQ(later.deleted, 1);
  EXPECT_FALSE(stdfs::exists(dev / "both.ogg"));
  EXPECT_FALSE(data_json(backup_file(first)).contains("removed"));
  ASSERT_TRUE(sync(second_req).ok());
  EXPECT_FALSE(data_json(backup_file(second)).contains("removed")) << "its file is gone";
  EXPECT_EQ(on_device("k1.ogg"), "first's own");
  EXPECT_EQ(on_device("k2.ogg"), "second's own");
}

// On a full device a song that did not fit leaves an entry that names its file: it keeps nothing
// of another playlist's song of that name. That playlist lets its song go and deletes it, and the
// song that did not fit reaches the device once there is room.
TEST_F(OrchestratorSync, ASongThatDidNotFitHoldsNoOtherPlaylistsFile) {
  const int64_t mine = add("A/x.ogg", "first's x", true);
  const int64_t theirs = add("B/x.ogg", "second's x, other audio", true);
  const int64_t more = add("B/y.ogg", "second's y", true);
  const int64_t first = playlist(QStringLiteral("甲"), {mine});
  const int64_t second = playlist(QStringLiteral("乙"), {theirs, more});
  SyncRequest full = request_for(first);
  full.device.free_bytes = 1;  // room for nothing but the records
  const SyncReport none = sync(full);
  EXPECT_EQ(none.planned, (std::vector<std::pair<QString, int>>{{"over_capacity", 1}}));
  EXPECT_EQ(data_json(backup_file(first))["tracks"][0]["device_name"], "x.ogg");
  ASSERT_TRUE(sync(request_for(second)).ok());
  EXPECT_EQ(on_device("x.ogg"), "second's x, other audio");

  {
    auto conn = library.open();
    storage::PlaylistRepo(*conn).remove_track(second, theirs);
  }
  const SyncReport dropped = sync(request_for(second, true));
  EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
  EXPECT_EQ(dropped.deleted, 1);
  const SyncReport arrived = sync(request_for(first, true));
  EXPECT_TRUE(arrived.ok()) << arrived.errors.join('\n').toStdString();
  EXPECT_EQ(arrived.transferred, 1);
  EXPECT_EQ(on_device("x.ogg"), "first's x");
}

// A song that leaves a playlist while another of the same file name (other audio) joins it: the
// name the playlist's own deletion frees is the new song's. With deletions allowed the old file
// goes first and the new one is copied; without them the new song is a conflict that says the old
// one is still there because deletions were not allowed, and the old file stays the playlist's to
// delete at a later sync. On a medium that keeps letter case, a name that differs only in case is
// another file: the old one goes and the new one is copied beside it.
TEST_F(OrchestratorSync, ASongReplacedByOneOfTheSameNameArrives) {
  struct Case {
    const char* what;
    const char* old_name;
    const char* new_name;
    bool allowed_at_once;
  };
  int round = 0;
  for (const Case c : {Case{"deletions allowed", "同名歌.ogg", "同名歌.ogg", true},
                       Case{"deletions not allowed at first", "同名歌.ogg", "同名歌.ogg", false},
                       Case{"a name that differs in case", "Song.ogg", "song.ogg", true}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string r = std::to_string(++round);
    const int64_t old_song = add("A" + r + "/" + c.old_name, "old audio " + r, true);
    const int64_t new_song = add("B" + r + "/" + c.new_name, "new audio " + r, true);
    const int64_t p = playlist(QStringLiteral("替换 %1").arg(round), {old_song});
    ASSERT_TRUE(sync(request_for(p)).ok());
    {
      auto conn = library.open();
      storage::PlaylistRepo(*conn).remove_track(p, old_song);
      storage::PlaylistRepo(*conn).add_track(p, new_song);
    }
    const bool same_name = std::string(c.old_name) == c.new_name;
    SyncRequest req = request_for(p, c.allowed_at_once);
    auto [plan, selected] = orch().preview(req);
    EXPECT_EQ(plan.counts(), (std::vector<std::pair<QString, int>>{{"add", 1}, {"delete", 1}}));
    EXPECT_EQ(plan.items[0].replaced_device_name, same_name ? QString::fromUtf8(c.old_name) : QString());
    const SyncReport report = orch().execute(req, plan, selected);
    EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    if (!c.allowed_at_once) {
      EXPECT_EQ(report.planned, (std::vector<std::pair<QString, int>>{{"conflict", 1}, {"delete", 1}}));
      EXPECT_EQ(report.declined, 1);
      EXPECT_EQ(report.replace_declined, 1);
      EXPECT_EQ(on_device(c.old_name), "old audio " + r);
      EXPECT_EQ(data_json(backup_file(p))["removed"][0]["device_name"], c.old_name) << "still the playlist's to delete";
      req.confirm_deletions = true;
      const SyncReport later = sync(req);
      EXPECT_TRUE(later.ok()) << later.errors.join('\n').toStdString();
      EXPECT_EQ(later.deleted, 1);
      EXPECT_EQ(later.transferred, 1);
    } else {
      EXPECT_EQ(report.deleted, 1);
      EXPECT_EQ(report.transferred, 1);
    }
    EXPECT_EQ(on_device(c.new_name), "new audio " + r);
    if (!same_name) {
      EXPECT_FALSE(stdfs::exists(dev / c.old_name));
    }
    const Json backup = data_json(backup_file(p));
    ASSERT_EQ(backup["tracks"].size(), 1u);
    EXPECT_EQ(backup["tracks"][0]["status"], "done");
    EXPECT_FALSE(backup.contains("removed"));
  }
}

// A song replaced by one of the same name on a device with little room. The old file's room is the
// new song's (its deletion goes first); where even that is not enough, the old file still goes in
// every run that allows deletions, so that the name and the room are free by the next run; where
// deletions are not allowed, the old file stays the playlist's to delete (its removed row kept) run
// after run, until one allows them.
TEST_F(OrchestratorSync, ASameNameSwapOnAFullDeviceEnds) {
  constexpr int64_t KB = 1024;
  struct Run {
    std::optional<bool> confirm;
    int64_t free;  // what the device has free beside the old song
    std::vector<std::pair<QString, int>> planned;
  };
  struct Case {
    const char* what;
    int64_t new_size;
    std::vector<Run> runs;
  };
  const std::vector<std::pair<QString, int>> swapped{{"skip", 1}, {"add", 1}, {"delete", 1}};
  const std::vector<std::pair<QString, int>> declined{{"skip", 1}, {"conflict", 1}, {"delete", 1}};
  const std::vector<std::pair<QString, int>> no_room{{"skip", 1}, {"over_capacity", 1}, {"delete", 1}};
  const std::vector<std::pair<QString, int>> arrived{{"skip", 1}, {"add", 1}};
  int round = 0;
  for (const Case& c : {Case{"the old song's room is enough", 500 * KB, {{true, 400 * KB, swapped}}},
                        Case{"no room even so", 900 * KB, {{true, 400 * KB, no_room}, {true, 2048 * KB, arrived}}},
                        Case{"deletions allowed only at the third run",
                             500 * KB,
                             {{false, 400 * KB, declined}, {false, 400 * KB, declined}, {true, 400 * KB, swapped}}}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string r = std::to_string(++round);
    const int64_t old_song = add("bigA" + r + "/X.ogg", std::string(500 * KB, static_cast<char>('a' + round)), true);
    const int64_t new_song =
        add("bigB" + r + "/X.ogg", std::string(static_cast<size_t>(c.new_size), static_cast<char>('k' + round)), true);
    const int64_t p = playlist(QStringLiteral("换歌 %1").arg(round), {old_song, add("Y" + r + ".ogg", "y " + r, true)});
    ASSERT_TRUE(sync(request_for(p)).ok());
    remove_from(p, {old_song});
    {
      auto conn = library.open();
      storage::PlaylistRepo(*conn).add_track(p, new_song);
    }
    for (size_t k = 0; k < c.runs.size(); ++k) {
      SCOPED_TRACE(k);
      const Run& run = c.runs[k];
      SyncRequest req = request_for(p, run.confirm);
      req.device.free_bytes = run.free;
      const SyncReport report = sync(req);
      EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
      EXPECT_EQ(report.planned, run.planned);
      const bool deleting = run.confirm.value_or(false) && run.planned.back().first == "delete";
      EXPECT_EQ(report.deleted, deleting ? 1 : 0);
      const Json backup = data_json(backup_file(p));
      if (!deleting && run.planned.back().first == "delete") {
        EXPECT_EQ(on_device("X.ogg"), std::string(500 * KB, static_cast<char>('a' + round)));
        ASSERT_TRUE(backup.contains("removed")) << "still the playlist's to delete";
        EXPECT_EQ(backup["removed"][0]["sha256"], data_json("manifest.json")["files"]["X.ogg"]["sha256"]);
      } else {
        EXPECT_FALSE(backup.contains("removed")) << backup.dump();
      }
    }
    EXPECT_EQ(on_device("X.ogg"), std::string(static_cast<size_t>(c.new_size), static_cast<char>('k' + round)));
  }
}

// Entries and removed rows as the release before wrote them: no digest, removed rows with the
// device name and source only. They count as written by their playlist where the manifest's record
// of the file names the same source, so the playlist deletes them once it lets them go; another
// playlist's row that the manifest does not tie to the file keeps it.
TEST_F(OrchestratorSync, RecordsOfTheReleaseBeforeStillLetTheirFilesGo) {
  const int64_t a = add("a.ogg", "song a");
  const int64_t b = add("b.ogg", "song b");
  const int64_t c = add("c.ogg", "song c");
  ASSERT_TRUE(sync().ok());
  remove(c);
  Json backup = data_json(backup_file(playlist_id));
  backup.erase("library");
  Json tracks = Json::array();
  for (Json t : backup["tracks"]) {
    if (t["device_name"] == "c.ogg") continue;
    t.erase("sha256");
    tracks.push_back(t);
  }
  backup["tracks"] = tracks;
  backup["removed"] = Json::array({{{"device_name", "c.ogg"}, {"source_path", (lib / "c.ogg").string()}}});
  fs::write_file_atomic(dev / ".corvalen" / backup_file(playlist_id), backup.dump(1));
  // Another playlist's row of the release before names b.ogg with another source.
  storage::save_playlist_backup(*devices::DeviceIo::open(dev), dev / ".corvalen", QStringLiteral("77"),
                                QStringLiteral("旧歌单"), Json::array(), {}, 0,
                                Json::array({{{"device_name", "b.ogg"}, {"source_path", "/elsewhere/b.ogg"}}}));

  remove(a);
  remove(b);
  add("d.ogg", "song d");
  SyncRequest req = request();
  req.confirm_deletions = true;
  const auto [plan, selected] = orch().preview(req);
  std::vector<QString> deleting;
  for (const auto* d : plan.deletions()) deleting.push_back(d->device_name);
  EXPECT_EQ(deleting, (std::vector<QString>{"a.ogg", "c.ogg"}));
  EXPECT_EQ(plan.kept_for_others, 1);
  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
  EXPECT_EQ(report.deleted, 2);
  EXPECT_FALSE(stdfs::exists(dev / "a.ogg"));
  EXPECT_FALSE(stdfs::exists(dev / "c.ogg"));
  EXPECT_EQ(on_device("b.ogg"), "song b");
  const Json removed = data_json(backup_file(playlist_id))["removed"];
  ASSERT_EQ(removed.size(), 1u) << removed.dump();
  EXPECT_EQ(removed[0]["device_name"], "b.ogg");
  EXPECT_EQ(removed[0]["sha256"], sha_of("song b").toStdString()) << "the row now states the file's digest";
}

// The playlist's own backup cut short: what it named is not known, so the run deletes nothing and
// says why; the backup written anew keeps, as removed rows, the files this library wrote that no
// backup names, so that a song that left the playlist meanwhile is still its own to delete. A file
// another playlist's backup names is that playlist's, never a removed row of this one; nor is one
// that another library over the same music folder wrote and no backup names (its run ended before
// its backup), which that library deletes once it lets the song go.
TEST_F(OrchestratorSync, AnOwnBackupCutShortForgetsNoFile) {
  add("a.ogg", "song a");
  const int64_t b = add("b.ogg", "song b");
  ASSERT_TRUE(sync().ok());
  const int64_t other = playlist(QStringLiteral("另一个"), {add("c.ogg", "song c", true)});
  ASSERT_TRUE(sync(request_for(other)).ok());
  const test::LibraryFixture other_library{appdata.file("other.db"), lib, QStringLiteral("游泳")};
  const int64_t theirs = other_library.add("theirs.ogg", "theirs");
  other_library.add("theirs-kept.ogg", "theirs kept");
  ASSERT_TRUE(sync(request_in(other_library)).ok());
  for (const QString& f : DeviceTree::names(dev / ".corvalen" / "playlists"))
    if (f.startsWith(QString::number(other_library.playlist_id) + QLatin1Char('-')))
      stdfs::remove(dev / ".corvalen" / "playlists" / fs::to_path(f));  // as its run killed before it
  const stdfs::path own = dev / ".corvalen" / backup_file(playlist_id);
  std::string bytes = fs::read_file(own);
  bytes.resize(bytes.size() / 2);
  fs::write_file_atomic(own, bytes);
  remove(b);
  SyncRequest req = request();
  req.confirm_deletions = true;
  const auto [plan, selected] = orch().preview(req);
  // The song it let go is this library's file that no readable backup names: its deletion waits.
  const QString why = QStringLiteral(
                          "「通勤」的歌单备份损坏（%1.json），无法确认共享关系：本次不删除任何文件，1 "
                          "个待删除的文件等备份修复后再删除")
                          .arg(playlist_id);
  EXPECT_EQ(plan.deletions_blocked, why);
  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_EQ(report.errors, QStringList{why});
  EXPECT_EQ(report.held_back, 1);
  EXPECT_EQ(on_device("b.ogg"), "song b");
  const Json removed = data_json(backup_file(playlist_id))["removed"];
  ASSERT_EQ(removed.size(), 1u) << removed.dump();
  EXPECT_EQ(removed[0]["device_name"], "b.ogg");

  const SyncReport later = sync(req);
  EXPECT_TRUE(later.ok()) << later.errors.join('\n').toStdString();
  EXPECT_EQ(later.deleted, 1);
  EXPECT_FALSE(stdfs::exists(dev / "b.ogg"));
  EXPECT_EQ(on_device("a.ogg"), "song a");
  EXPECT_EQ(on_device("c.ogg"), "song c");
  other_library.remove(theirs);
  const SyncReport theirs_gone = sync(request_in(other_library, true));
  EXPECT_TRUE(theirs_gone.ok()) << theirs_gone.errors.join('\n').toStdString();
  EXPECT_EQ(theirs_gone.deleted, 1);
  EXPECT_FALSE(stdfs::exists(dev / "theirs.ogg"));
  EXPECT_FALSE(data_json(backup_file(playlist_id)).contains("removed"));
}

// A device playlist deleted with its files takes the files of the songs it let go too: they are
// its own until they are gone, and nothing else would ever remove them.
TEST_F(OrchestratorSync, DeletingADevicePlaylistTakesTheFilesItLetGo) {
  add("a.ogg", "song a");
  const int64_t b = add("b.ogg", "song b");
  ASSERT_TRUE(sync().ok());
  remove(b);
  SyncRequest req = request();
  req.confirm_deletions = false;
  const SyncReport declined = sync(req);
  EXPECT_EQ(declined.declined, 1);
  ASSERT_TRUE(data_json(backup_file(playlist_id)).contains("removed"));
  const devices::DeviceFolders folders{dev, dev / ".corvalen"};
  const DeviceDeletePlan plan = preview_device_playlist_delete(folders, QString::number(playlist_id));
  EXPECT_EQ(plan.deletable_count(), 2);
  const DeviceDeleteReport gone = delete_device_playlist(folders, QString::number(playlist_id), {.delete_files = true});
  ASSERT_TRUE(gone.ok) << gone.error.toStdString();
  EXPECT_FALSE(stdfs::exists(dev / "a.ogg"));
  EXPECT_FALSE(stdfs::exists(dev / "b.ogg"));
}

// Two songs of one device name from two folders (track-numbered names): the second playlist's song
// meets the first's file and is a conflict, which its backup records without naming that file. The
// file stays the first playlist's song whatever becomes of that playlist's record: the second
// playlist dropping its song deletes nothing, also where its backup names the file as an older
// version wrote it, and a restore of the second playlist brings back its own song only.
TEST_F(OrchestratorSync, AConflictIsNoClaimOnTheOtherFile) {
  struct Case {
    const char* what;
    bool older_backup;  // the second backup names the file with its own song's digest
  };
  int round = 0;
  for (const Case c : {Case{"backup as written now", false}, Case{"backup as an older version wrote it", true}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string folder = "r" + std::to_string(++round);
    test::write_audio(lib / folder / "A" / "01.mp3", test::AudioKind::MP3, {}, 0.3 + 0.05 * round);
    test::write_audio(lib / folder / "B" / "01.mp3", test::AudioKind::MP3, {}, 0.6 + 0.05 * round);
    const int64_t a = add_file(lib / folder / "A" / "01.mp3", true);
    const int64_t b = add_file(lib / folder / "B" / "01.mp3", true);
    const int64_t other = add(folder + "-other.ogg", "another song", true);
    const int64_t first = playlist(QStringLiteral("甲 %1").arg(round), {a});
    const int64_t second = playlist(QStringLiteral("乙 %1").arg(round), {b, other});
    ASSERT_TRUE(sync(request_for(first)).ok());
    const std::string a_audio = on_device("01-processed.mp3");
    const SyncReport conflicted = sync(request_for(second));
    EXPECT_EQ(conflicted.summary(), QStringLiteral("已传输 1 首 · 冲突 1 首"));
    Json backup = data_json(backup_file(second));
    ASSERT_EQ(backup["tracks"].size(), 2u);
    EXPECT_FALSE(backup["tracks"][0].contains("device_name")) << backup["tracks"][0].dump();
    EXPECT_EQ(backup["tracks"][0]["status"], "planned");
    if (c.older_backup) {
      backup["tracks"][0]["device_name"] = "01-processed.mp3";
      fs::write_file_atomic(dev / ".corvalen" / backup_file(second), backup.dump());
    }

    // A restore of the second playlist ties its entry to its own song, not to the file's.
    {
      auto conn = library.open();
      const playlist_restore::RestoreReport restored = playlist_restore::restore_backup(
          *conn, data_json(backup_file(second)), devices::DeviceFolders{dev, dev / ".corvalen"});
      EXPECT_EQ(restored.matched, 2);
      std::vector<int64_t> members;
      for (const storage::Row& r : storage::PlaylistRepo(*conn).tracks(restored.playlist_id))
        members.push_back(r["id"].to_int());
      EXPECT_EQ(members, (std::vector<int64_t>{b, other}));
    }

    // The first playlist's record goes, its files stay; then the second drops its song.
    const DeviceDeleteReport gone =
        delete_device_playlist({dev, dev / ".corvalen"}, QString::number(first), {.delete_files = false});
    ASSERT_TRUE(gone.ok) << gone.error.toStdString();
    {
      auto conn = library.open();
      storage::PlaylistRepo(*conn).remove_track(second, b);
    }
    const SyncReport dropped = sync(request_for(second, true));
    EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
    EXPECT_EQ(dropped.deleted, 0);
    EXPECT_EQ(on_device("01-processed.mp3"), a_audio) << "the first playlist's song stays";
  }
}

// On a medium that ignores letter case two songs of one content whose products differ only in the
// case of their names are one file: both playlists' copies are one manifest entry, and the first
// playlist dropping its song keeps the file the second one plays. So it is whether discovery names
// the medium's type or a user-space driver reports only "fuseblk" and numbers every looked-up name
// anew; the deletion of a device playlist compares names the same way.
TEST_F(OrchestratorSync, NamesCompareAsACaseBlindMediumComparesThem) {
  const test::CaseBlindFolders blind;
  struct Case {
    const char* what;
    const char* filesystem;
    bool user_space;  // the medium is seen through a driver that numbers names anew
  };
  int round = 0;
  for (const Case& m : {Case{"exFAT as discovery names it", "exfat", false},
                        Case{"exFAT through a user-space driver", "fuseblk", true}}) {
    SCOPED_TRACE(m.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    std::optional<test::CaseBlindLookups> driver;
    if (m.user_space) driver.emplace();
    const std::string r = std::to_string(++round);
    test::write_audio(lib / ("C" + r) / "Intro.mp3", test::AudioKind::MP3, {}, 0.3 + 0.1 * round);
    stdfs::create_directories(lib / ("D" + r));
    stdfs::copy_file(lib / ("C" + r) / "Intro.mp3", lib / ("D" + r) / "intro.mp3");
    const int64_t c = add_file(lib / ("C" + r) / "Intro.mp3", true);
    const int64_t d = add_file(lib / ("D" + r) / "intro.mp3", true);
    const int64_t other = add("else" + r + ".ogg", "something else " + r, true);
    const int64_t first = playlist(QStringLiteral("甲 %1").arg(round), {c, other});
    const int64_t second = playlist(QStringLiteral("乙 %1").arg(round), {d});
    const auto on_medium = [&](int64_t p, std::optional<bool> confirm = std::nullopt) {
      SyncRequest req = request_for(p, confirm);
      req.device.filesystem = QString::fromLatin1(m.filesystem);
      return req;
    };
    ASSERT_TRUE(sync(on_medium(first)).ok());
    const SyncReport shared = sync(on_medium(second));
    ASSERT_TRUE(shared.ok()) << shared.errors.join('\n').toStdString();
    EXPECT_EQ(shared.adopted, 1) << "the medium holds the file under the other case";
    QStringList keys;
    const Json files = data_json("manifest.json")["files"];
    for (const auto& [name, rec] : files.items()) keys << QString::fromStdString(name);
    EXPECT_EQ(keys.size(), 2) << keys.join(' ').toStdString();
    if (m.user_space) {  // (the probe alone tells a medium that only carries the type's name apart)
      EXPECT_EQ(preview_device_playlist_delete({dev, dev / ".corvalen"}, QString::number(second)).shared_files,
                QStringList{"intro-processed.mp3"});
    }

    {
      auto conn = library.open();
      storage::PlaylistRepo(*conn).remove_track(first, c);
    }
    const SyncReport dropped = sync(on_medium(first, true));
    EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
    EXPECT_EQ(dropped.deleted, 0);
    EXPECT_TRUE(stdfs::exists(dev / "Intro-processed.mp3"));
    const Json backup = data_json(backup_file(second));
    EXPECT_EQ(backup["tracks"][0]["status"], "done");
  }
}

// A backup that cannot be read may name any file: while one is on the device no sync deletes
// anything there, not even a file only the syncing playlist had, and it says why among the
// result's texts, naming the playlist where the file still states it and counting the deletions
// that wait; its copies run. The files the playlist let go stay its own to delete: once the backup
// is mended, the next sync deletes them. A backup without an id is read and keeps the files it
// names.
TEST_F(OrchestratorSync, ABackupThatCannotBeReadKeepsEveryFileUntilItIsMended) {
  struct Case {
    const char* what;
    std::function<void(Json& backup)> change;  // none: the file is cut short
    bool unreadable = true;
    int waiting = 2;    // deletions held back: 1 where what is read of the backup keeps the shared song
    bool named = true;  // the damaged file still states its playlist's name
  };
  const std::vector<Case> cases = {
      {"cut short", {}},
      {"tracks not a list", [](Json& b) { b["tracks"] = Json::object(); }},
      {"an entry not an object", [](Json& b) { b["tracks"].push_back(7); }},
      {"neither id nor name",
       [](Json& b) {
         b.erase("id");
         b.erase("name");
       },
       true, 2, false},
      {"removed files not a list", [](Json& b) { b["removed"] = "x"; }, true, 1},
      {"no id", [](Json& b) { b.erase("id"); }, false, 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string n = std::to_string(++round);
    const int64_t shared = add("shared" + n + ".ogg", "shared " + n, true);
    const int64_t own = add("own" + n + ".ogg", "own " + n, true);
    const int64_t later = add("later" + n + ".ogg", "later " + n, true);
    const int64_t first = playlist(QString::fromStdString("甲 " + n), {shared, own});
    const int64_t second = playlist(QString::fromStdString("乙 " + n), {shared});
    ASSERT_TRUE(sync(request_for(first)).ok());
    ASSERT_TRUE(sync(request_for(second)).ok());
    const stdfs::path damaged = dev / ".corvalen" / backup_file(second);
    const std::string intact = fs::read_file(damaged);
    Json backup = data_json(backup_file(second));
    std::string bytes = backup.dump();
    if (c.change) {
      c.change(backup);
      bytes = backup.dump();
    } else {
      bytes.resize(bytes.size() / 2);
    }
    fs::write_file_atomic(damaged, bytes);
    {
      auto conn = library.open();
      storage::PlaylistRepo(*conn).remove_track(first, shared);
      storage::PlaylistRepo(*conn).remove_track(first, own);
      storage::PlaylistRepo(*conn).add_track(first, later);
    }
    const SyncRequest req = request_for(first, true);
    const auto [plan, selected] = orch().preview(req);
    EXPECT_EQ(plan.deletions().size(), c.unreadable ? 0u : 1u);
    const QString blocked =
        (c.named ? QStringLiteral("「乙 %1」的").arg(round) : QString()) +
        QStringLiteral(
            "歌单备份损坏（%1.json），无法确认共享关系：本次不删除任何文件，%2 个待删除的文件等备份修复后再删除")
            .arg(second)
            .arg(c.waiting);
    EXPECT_EQ(plan.deletions_blocked, c.unreadable ? blocked : QString());
    EXPECT_EQ(plan.held_back, c.unreadable ? c.waiting : 0);
    const SyncReport report = orch().execute(req, plan, selected);
    EXPECT_EQ(report.deleted, c.unreadable ? 0 : 1);
    EXPECT_EQ(report.transferred, 1) << "copies still run";
    EXPECT_EQ(report.errors, c.unreadable ? QStringList{blocked} : QStringList{});
    EXPECT_EQ(on_device("shared" + n + ".ogg"), "shared " + n);
    EXPECT_EQ(stdfs::exists(dev / ("own" + n + ".ogg")), c.unreadable);
    EXPECT_EQ(on_device("later" + n + ".ogg"), "later " + n);
    if (!c.unreadable) continue;

    // The backup mended, the deletions held back are carried out; the song the other playlist
    // still has stays.
    fs::write_file_atomic(damaged, intact);
    const SyncReport mended = sync(req);
    EXPECT_TRUE(mended.ok()) << mended.errors.join('\n').toStdString();
    EXPECT_EQ(mended.deleted, 1);
    EXPECT_FALSE(stdfs::exists(dev / ("own" + n + ".ogg")));
    EXPECT_EQ(on_device("shared" + n + ".ogg"), "shared " + n);
    EXPECT_EQ(mended.kept_for_others, 1);
    const Json removed = data_json(backup_file(first))["removed"];
    ASSERT_EQ(removed.size(), 1u) << removed.dump();
    EXPECT_EQ(removed[0]["device_name"], "shared" + n + ".ogg");
  }
}

// Two libraries (two computers, or a fresh install whose ids start again at 1) sync a playlist of
// the same id to one device. Neither writes over the other's backup nor deletes by it: each stays
// on the device and restorable, the run says so in one line, and each library keeps deleting only
// what it wrote.
TEST_F(OrchestratorSync, ABackupOfAnotherLibraryIsNeverTheOwnOne) {
  for (const char* n : {"a", "b", "c"}) add(std::string("swim-") + n + ".ogg", std::string("swim ") + n);
  ASSERT_TRUE(sync().ok());
  const Json swim = data_json(backup_file(playlist_id));
  ASSERT_TRUE(swim.contains("library"));

  test::LibraryFixture other{appdata.file("other.db"), DeviceTree::dir(tree.root / "lib2"), QStringLiteral("跑步")};
  ASSERT_EQ(other.playlist_id, playlist_id);
  const int64_t run_a = other.add("run-a.ogg", "run a");
  other.add("run-b.ogg", "run b");
  SyncRequest req = request();
  req.db_path = other.db_path();
  req.confirm_deletions = true;
  test::LogCapture logs;
  SyncOrchestrator second(other.db_path());
  auto [plan, selected] = second.preview(req);
  EXPECT_TRUE(plan.deletions().empty());
  const SyncReport report = second.execute(req, plan, selected);
  EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
  EXPECT_EQ(report.deleted, 0);
  for (const char* n : {"a", "b", "c"})
    EXPECT_EQ(on_device(std::string("swim-") + n + ".ogg"), std::string("swim ") + n);
  EXPECT_EQ(data_json(backup_file(playlist_id)), swim) << "the other library's backup is left as it was";

  QStringList backups = test::DeviceTree::names(dev / ".corvalen" / "playlists");
  ASSERT_EQ(backups.size(), 2) << backups.join(' ').toStdString();
  backups.removeAll(QString::fromStdString(std::to_string(playlist_id) + ".json"));
  const Json running = parse_json(fs::read_file(dev / ".corvalen" / "playlists" / fs::to_path(backups[0])));
  EXPECT_EQ(running["name"], "跑步");
  EXPECT_EQ(backups[0], to_qstring(running["id"]) + QStringLiteral(".json"));
  EXPECT_TRUE(to_qstring(running["id"]).startsWith(QString::number(playlist_id) + QLatin1Char('-')));
  EXPECT_NE(running["library"], swim["library"]);
  const auto warned = logs.of(LOGGER, WARNING);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(
      warned[0].message,
      QStringLiteral("设备上已有另一个音乐库的同编号歌单备份「通勤」，保留不动；本歌单的备份另存为 ") + backups[0]);

  // Each playlist stays restorable from the device by its own id.
  EXPECT_EQ(storage::find_playlist_backup_path(dev / ".corvalen", QString::number(playlist_id)),
            dev / ".corvalen" / backup_file(playlist_id));
  // The second library drops a song of its own: that file goes, the first library's stay.
  other.remove(run_a);
  auto [again, again_selected] = second.preview(req);
  const SyncReport dropped = second.execute(req, again, again_selected);
  EXPECT_EQ(dropped.deleted, 1);
  EXPECT_FALSE(stdfs::exists(dev / "run-a.ogg"));
  EXPECT_EQ(test::DeviceTree::names(dev / ".corvalen" / "playlists").size(), 2);
  SyncRequest mine = request();
  mine.confirm_deletions = true;
  const SyncReport first_again = sync(mine);
  EXPECT_EQ(first_again.deleted, 0);
  EXPECT_EQ(on_device("run-b.ogg"), "run b");
}

// Backups written before they named their library. One is this library's only when its songs are
// files of this library: then it is taken over (and names the library from then on); one whose
// songs are another library's keeps its files, is never written over, and the playlist's backup
// goes beside it, also where it went beside it before.
TEST_F(OrchestratorSync, ABackupThatNamesNoLibraryIsTheOneWhoseSongsItNames) {
  const auto without_library = [&](const std::string& file) {
    Json b = data_json(file);
    b.erase("library");
    for (Json& t : b["tracks"]) t.erase("origin");
    fs::write_file_atomic(dev / ".corvalen" / file, b.dump(1));
  };
  struct Case {
    const char* what;
    bool beside_first;  // the other library synced once while the backup still named its library
  };
  int round = 0;
  for (const Case c : {Case{"the first sync of the other library", false},
                       Case{"the other library's backup beside it already", true}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string r = std::to_string(++round);
    const test::LibraryFixture mine = library_named("mine" + r, QStringLiteral("游泳"));
    for (const char* n : {"a", "b", "c"}) mine.add(std::string("swim-") + n + ".ogg", "swim " + r + n);
    SyncRequest req = request_in(mine);
    ASSERT_TRUE(sync(req).ok());

    const test::LibraryFixture other = library_named("other" + r, QStringLiteral("跑步"));
    ASSERT_EQ(other.playlist_id, mine.playlist_id);
    const int64_t run_a = other.add("run-a.ogg", "run " + r + "a");
    other.add("run-b.ogg", "run " + r + "b");
    const SyncRequest theirs = request_in(other, true);
    if (c.beside_first) {
      ASSERT_TRUE(sync(theirs).ok());
    }
    without_library(backup_file(mine.playlist_id));
    const std::string as_written = fs::read_file(dev / ".corvalen" / backup_file(mine.playlist_id));

    other.remove(run_a);
    const SyncReport report = sync(theirs);
    EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    EXPECT_EQ(report.deleted, c.beside_first ? 1 : 0);
    for (const char* n : {"a", "b", "c"}) EXPECT_EQ(on_device(std::string("swim-") + n + ".ogg"), "swim " + r + n);
    EXPECT_EQ(fs::read_file(dev / ".corvalen" / backup_file(mine.playlist_id)), as_written);
    EXPECT_EQ(test::DeviceTree::names(dev / ".corvalen" / "playlists").size(), 2);

    // Its own library takes it over: a song it drops goes, and the backup names the library.
    {
      auto conn = mine.open();
      const auto row =
          conn->query_one("SELECT id FROM tracks WHERE path = ?", {fs::from_path(mine.music / "swim-c.ogg")});
      ASSERT_TRUE(row);
      mine.remove(row->at(0).to_int());
    }
    req.confirm_deletions = true;
    const SyncReport own = sync(req);
    EXPECT_TRUE(own.ok()) << own.errors.join('\n').toStdString();
    EXPECT_EQ(own.deleted, 1);
    EXPECT_FALSE(stdfs::exists(dev / "swim-c.ogg"));
    EXPECT_TRUE(data_json(backup_file(mine.playlist_id)).contains("library"));
    EXPECT_EQ(on_device("run-b.ogg"), "run " + r + "b");
  }
}

// A manifest cut short (as an unsafe unplug of a FAT device leaves it) is rebuilt by the next
// sync from the files the backups name, each read again: a file that holds the digest its entry
// states is recorded for the library of its backup; one whose bytes changed behind it cannot be
// placed and stays as it is, unrecorded, named in the mend's text. That run deletes nothing, and a sync asked to delete
// says so (ok false) and when deletions resume; the next one deletes what the playlist let go.
TEST_F(OrchestratorSync, ACutManifestIsMendedByTheNextSyncAndDeletionsResumeAfterIt) {
  add("keep.ogg", "keep");
  const int64_t gone = add("gone.ogg", "gone");
  add("odd.ogg", "odd");
  ASSERT_TRUE(sync().ok());
  const Json whole = data_json("manifest.json");
  const stdfs::path manifest = dev / ".corvalen" / "manifest.json";
  std::string bytes = fs::read_file(manifest);
  bytes.resize(bytes.size() / 2);
  fs::write_file_atomic(manifest, bytes);
  fs::write_file_atomic(dev / "odd.ogg", "changed behind it");
  remove(gone);

  const QString mended = QStringLiteral(
      "manifest 损坏，已按设备上的文件与歌单备份重建记录（2 个文件，1 个无法确认的文件保留不动，今后视为你自己的文件，"
      "不需要的可手动删除：odd.ogg）：本次不删除任何文件，下次同步起照常删除已移出歌单的文件");
  const SyncRequest req = request_for(playlist_id, true);
  const auto [plan, selected] = orch().preview(req);
  EXPECT_EQ(plan.deletions_blocked, mended);
  EXPECT_FALSE(plan.manifest_present);
  EXPECT_EQ(fs::read_file(manifest), bytes) << "a preview writes nothing";
  const SyncReport first = sync(req);
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first.errors, QStringList{mended});
  EXPECT_EQ(first.deleted, 0);
  EXPECT_EQ(on_device("gone.ogg"), "gone");
  EXPECT_EQ(on_device("odd.ogg"), "changed behind it");
  const Json rebuilt = data_json("manifest.json");
  EXPECT_EQ(record_names(), (QStringList{"gone.ogg", "keep.ogg"}));
  for (const char* name : {"gone.ogg", "keep.ogg"}) EXPECT_EQ(rebuilt["files"][name], whole["files"][name]) << name;
  EXPECT_TRUE(data_json(backup_file(playlist_id)).dump().find("gone.ogg") != std::string::npos)
      << "the file let go stays the playlist's to delete";

  const SyncReport next = sync(req);
  EXPECT_TRUE(next.ok()) << next.errors.join('\n').toStdString();
  EXPECT_EQ(next.deleted, 1);
  EXPECT_FALSE(stdfs::exists(dev / "gone.ogg"));
  EXPECT_EQ(on_device("keep.ogg"), "keep");
  EXPECT_EQ(on_device("odd.ogg"), "changed behind it") << "not a file the device records";
}

// A run killed between its manifest and its backup, then the manifest emptied: the song it added
// is in no backup, so the mend cannot place its file. Once the user lets the song go, the file
// stays (two libraries over one music folder make the same files, so its bytes prove no writer),
// and the run that mends counts and names it with what the user can do. The killed run's
// temporaries in the data folder are cleared by the next run that holds the device; a live
// process's temporary and a name that is not one stay.
TEST_F(OrchestratorSync, AMendNamesTheFilesItCannotPlaceAndClearsAKilledRunsTemporaries) {
  add("a.ogg", "song a");
  add("b.ogg", "song b");
  ASSERT_TRUE(sync().ok());
  const stdfs::path own = dev / ".corvalen" / backup_file(playlist_id);
  const std::string before = fs::read_file(own);
  const int64_t c = add("c.ogg", "song c");
  ASSERT_TRUE(sync().ok());
  fs::write_file_atomic(own, before);  // the backup as it stood before the run
  fs::write_file_atomic(dev / ".corvalen" / "manifest.json", "");
  remove(c);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = ".tmp-" + std::to_string(child) + "-0badf00d";
  const std::string live = ".tmp-" + std::to_string(::getpid()) + "-0badf00d";
  const std::vector<stdfs::path> left{own.string() + dead, dev / ".corvalen" / ("manifest.json" + dead)};
  const std::vector<stdfs::path> kept{own.string() + live, dev / ".corvalen" / "notes.tmp-x"};
  for (const auto& files : {left, kept})
    for (const stdfs::path& p : files) fs::write_file_atomic(p, "part");

  const SyncReport mended = sync(request_for(playlist_id, true));
  EXPECT_FALSE(mended.ok());
  EXPECT_EQ(mended.errors,
            QStringList{QStringLiteral(
                "manifest 损坏，已按设备上的文件与歌单备份重建记录（2 个文件，1 个无法确认的文件保留不动，"
                "今后视为你自己的文件，不需要的可手动删除：c.ogg）：本次不删除任何文件，"
                "下次同步起照常删除已移出歌单的文件")});
  EXPECT_EQ(record_names(), (QStringList{"a.ogg", "b.ogg"}));
  for (const stdfs::path& p : left) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const stdfs::path& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;

  const SyncReport next = sync(request_for(playlist_id, true));
  EXPECT_TRUE(next.ok()) << next.errors.join('\n').toStdString();
  EXPECT_EQ(next.deleted, 0);
  EXPECT_EQ(on_device("c.ogg"), "song c");
  EXPECT_EQ(on_device("a.ogg"), "song a");
}

// A library whose id row is lost writes nothing to a device: its preview is refused before anything
// is read there, and an execution of a plan made before the loss copies nothing and writes no
// backup, no record and no layout, saying why and what the user can do. So no other library over
// the same music folder can take its files or its backup for its own. Once the row is back, it
// syncs as before.
TEST_F(OrchestratorSync, ALibraryWithoutItsIdWritesNothingOnADevice) {
  add("a.ogg", "song a");
  ASSERT_TRUE(sync().ok());
  const std::map<std::string, std::string> synced = tree_of(dev);
  add("b.ogg", "song b");
  const SyncRequest req = request_for(playlist_id, true);
  auto [plan, selected] = orch().preview(req);
  QString id;
  {
    auto conn = library.open();
    id = storage::library_id(*conn);
    conn->execute("DELETE FROM library_settings");
    conn->commit();
  }
  try {
    (void)orch().preview(req);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), TEXT_LIBRARY_ID_UNREADABLE);
  }
  const SyncReport report = orch().execute(req, plan, selected);
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.errors, QStringList{TEXT_LIBRARY_ID_UNREADABLE});
  EXPECT_EQ(report.transferred, 0);
  EXPECT_EQ(tree_of(dev), synced) << "nothing written";
  {
    auto conn = library.open();
    EXPECT_FALSE(conn->query_one("SELECT 1 FROM library_settings")) << "no id drawn anew";
    conn->execute("INSERT INTO library_settings (key, value) VALUES ('library_id', ?)", {id});
    conn->commit();
  }
  const SyncReport again = sync(req);
  EXPECT_TRUE(again.ok()) << again.errors.join('\n').toStdString();
  EXPECT_EQ(on_device("b.ogg"), "song b");
  EXPECT_EQ(data_json("manifest.json")["files"]["b.ogg"]["library"], id.toStdString());
}

// Names chosen again after the products folder was removed (a twin beside a song synced alone
// takes the name the song's product had) never make a sync delete a track's copy or give it the
// other twin's audio, whether the device's manifest names the library file of each copy or, as
// older versions wrote it, does not; and a restore without the manifest ties each entry to its
// own twin.
TEST_F(OrchestratorSync, NamesChosenAgainAfterTheProductsFolderWentLeaveEveryCopyItsOwn) {
  struct Case {
    const char* what;
    bool older_records;  // the manifest and the backups name no library file
  };
  int round = 0;
  for (const Case c : {Case{"records that name the library file", false}, Case{"records of an older version", true}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const stdfs::path folder = lib / ("t" + std::to_string(++round));
    // Audio of its own per round, so that no digest ties an entry to an earlier round's song.
    const double length = 0.3 + 0.05 * round;
    test::write_audio(folder / "Song.MP3", test::AudioKind::MP3, {}, length);
    const int64_t upper = add_file(folder / "Song.MP3", true);
    const auto retitle = [&](int64_t track, const QString& title) {
      auto conn = library.open();
      conn->execute("UPDATE tracks SET title = ? WHERE id = ?", {title, track});
      conn->commit();
    };
    retitle(upper, QStringLiteral("大写 %1").arg(round));
    const int64_t alone = playlist(QStringLiteral("大写 %1").arg(round), {upper});
    ASSERT_TRUE(sync(request_for(alone)).ok());
    test::write_audio(folder / "Song.mp3", test::AudioKind::MP3, {}, length + 0.3);
    const int64_t lower = add_file(folder / "Song.mp3", true);
    retitle(lower, QStringLiteral("小写 %1").arg(round));
    const int64_t twin = playlist(QStringLiteral("小写 %1").arg(round), {lower});
    ASSERT_TRUE(sync(request_for(twin)).ok());
    const std::multiset<QString> audio = audio_on_device();
    ASSERT_EQ(audio.size(), 2u);
    if (c.older_records) {
      Json manifest = data_json("manifest.json");
      for (auto& [name, rec] : manifest["files"].items()) rec.erase("origin");
      fs::write_file_atomic(dev / ".corvalen" / "manifest.json", manifest.dump());
      for (const int64_t p : {alone, twin}) {
        Json backup = data_json(backup_file(p));
        for (Json& t : backup["tracks"]) t.erase("origin");
        fs::write_file_atomic(dev / ".corvalen" / backup_file(p), backup.dump());
      }
    }
    const Json alone_backup = data_json(backup_file(alone));
    stdfs::remove_all(folder / ".corvalen-postprocess");

    for (const int64_t p : {twin, alone}) {
      SCOPED_TRACE(p == twin ? "the twin's playlist" : "the first song's playlist");
      const SyncRequest req = request_for(p, true);
      auto [plan, selected] = orch().preview(req);
      EXPECT_EQ(plan.counts(), (std::vector<std::pair<QString, int>>{{"skip", 1}}));
      const SyncReport report = orch().execute(req, plan, selected);
      EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
      EXPECT_EQ(audio_on_device(), audio) << "each song's audio stays, once";
    }
    // Without the device's manifest an entry's product name is no tie to whichever twin has it now.
    auto conn = library.open();
    const playlist_restore::RestoreReport restored = playlist_restore::restore_backup(*conn, alone_backup);
    std::vector<int64_t> members;
    for (const storage::Row& r : storage::PlaylistRepo(*conn).tracks(restored.playlist_id))
      members.push_back(r["id"].to_int());
    EXPECT_EQ(members, (std::vector<int64_t>{upper}));
  }
}

// A song that leaves a playlist while another of its file name (other audio) joins it with more
// songs: the name the playlist's own deletion frees is free before the new song's copy starts,
// whether the copies run ahead of their turn (small files) or in turn (a large one), and on a
// medium whose driver still answers the deleted name for a while (as a user-space driver answers
// a name it looked up before): that name is asked again, not taken for another file.
TEST_F(OrchestratorSync, ANameTheDeletionFreesIsFreeBeforeItsCopyStarts) {
  struct Case {
    const char* what;
    bool large_new;  // the new song is copied in its turn, the others ahead
    int lingering;   // look-ups the deleted name still answers
  };
  int round = 0;
  for (const Case c : {Case{"copies ahead", false, 0}, Case{"copies ahead, the driver answers the old name", false, 3},
                       Case{"the new song copied in turn, the driver answers the old name", true, 3}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string r = std::to_string(++round);
    const std::string big(2 << 20, static_cast<char>('a' + round));
    const int64_t old_song = add("big" + r + "/大文件2.ogg", big, true);
    const int64_t first = add("plain" + r + "/01.ogg", "plain 01 " + r, true);
    const std::string fresh = c.large_new ? std::string(3 << 20, 'n') : "small, other audio " + r;
    const int64_t new_song = add("small" + r + "/大文件2.ogg", fresh, true);
    const int64_t second = add("plain" + r + "/02.ogg", "plain 02 " + r, true);
    const int64_t third = add("plain" + r + "/03.ogg", "plain 03 " + r, true);
    const int64_t p = playlist(QStringLiteral("互换 %1").arg(round), {old_song, first});
    ASSERT_TRUE(sync(request_for(p)).ok());
    {
      auto conn = library.open();
      storage::PlaylistRepo playlists(*conn);
      playlists.remove_track(p, old_song);
      for (const int64_t t : {new_song, second, third}) playlists.add_track(p, t);
    }
    const test::ScopedLingeringNames lingering(c.lingering);
    const SyncReport report = sync(request_for(p, true));
    EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    EXPECT_EQ(report.deleted, 1);
    EXPECT_EQ(report.transferred, 3);
    EXPECT_EQ(on_device("大文件2.ogg"), fresh);
    EXPECT_EQ(on_device("03.ogg"), "plain 03 " + r);
    const Json backup = data_json(backup_file(p));
    ASSERT_EQ(backup["tracks"].size(), 4u);
    for (const Json& t : backup["tracks"]) EXPECT_EQ(t["status"], "done") << t.dump();
    EXPECT_FALSE(backup.contains("removed"));
  }
}

// Names an exFAT volume's upcase table keeps apart are two files there, each with a record of its
// own, whatever a fuller folding or a simple upper case joins: "Straße" beside "Strasse", and the
// Turkish i's (the table upcases only i to I, so İstanbul, istanbul and ıstanbul are three files,
// and Istanbul is istanbul). The medium is a case-blind stand-in that folds as exFAT does. Every
// file goes once the playlist lets its song go, and none is another playlist's to the deletion of
// a device playlist.
TEST_F(OrchestratorSync, NamesThatOnlyAFullerFoldingJoinsAreTwoFilesOnExfat) {
  const test::CaseBlindFolders blind;
  const auto [first, second, first_songs, second_songs] =
      two_playlists({"A/Die Straße.ogg", "C/İstanbul.ogg", "E/ıstanbul.ogg"},
                    {"B/Die Strasse.ogg", "D/istanbul.ogg", "F/Istanbul.ogg"});
  const auto on_exfat = [&](int64_t p, std::optional<bool> confirm = std::nullopt) {
    SyncRequest req = request_for(p, confirm);
    req.device.filesystem = QStringLiteral("exfat");
    return req;
  };
  ASSERT_TRUE(sync(on_exfat(first)).ok());
  ASSERT_TRUE(sync(on_exfat(second)).ok());
  EXPECT_EQ(record_names(), (QStringList{"Die Strasse.ogg", "Die Straße.ogg", "Istanbul-2.ogg", "istanbul.ogg",
                                         "keep1.ogg", "keep2.ogg", "İstanbul.ogg", "ıstanbul.ogg"}));
  EXPECT_EQ(audio_on_device().size(), 8u) << "one file per record";
  const DeviceDeletePlan deleting = preview_device_playlist_delete({dev, dev / ".corvalen"}, QString::number(first));
  EXPECT_TRUE(deleting.shared_files.isEmpty()) << deleting.shared_files.join(' ').toStdString();
  EXPECT_EQ(deleting.deletable_count(), 4);

  remove_from(first, first_songs);
  remove_from(second, second_songs);
  for (const int64_t p : {first, second}) {
    const SyncReport report = sync(on_exfat(p, true));
    EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    EXPECT_EQ(report.deleted, 3);
    EXPECT_EQ(report.let_go_kept(), 0);
  }
  EXPECT_EQ(audio_on_device(), (std::multiset<QString>{sha_of("keep 1"), sha_of("keep 2")}));
  EXPECT_EQ(data_json("manifest.json")["files"].size(), 2u);
}

// Linux's FAT driver folds the ASCII letters alone: "Ä.ogg" and "ä.ogg", synced by two playlists,
// are two files there, each with a record of its own, and each goes with its own song; so also on a
// FAT drive known only by the kernel's type of its file system (discovery read none).
TEST_F(OrchestratorSync, NamesThatOnlyTheUpcaseTableJoinsAreTwoFilesOnFat) {
  const test::CaseBlindFolders blind(text::CaseRule::ASCII);
  const auto [first, second, first_songs, second_songs] = two_playlists({"A/Ä.ogg"}, {"B/ä.ogg"});
  for (const bool by_kernel : {false, true}) {
    SCOPED_TRACE(by_kernel ? "told by the kernel's type" : "told by discovery");
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    if (by_kernel) {
      auto conn = library.open();
      for (const int64_t t : first_songs) storage::PlaylistRepo(*conn).add_track(first, t);
    }
    const auto previous = devices::detail::set_medium_lookups(
        {.kernel_type = [by_kernel](const stdfs::path&) -> std::optional<unsigned long> {
          if (by_kernel) return devices::detail::MSDOS_MAGIC;
          return std::nullopt;
        }});
    const auto on_fat = [&](int64_t p, std::optional<bool> confirm = std::nullopt) {
      SyncRequest req = request_for(p, confirm);
      if (!by_kernel) req.device.filesystem = QStringLiteral("vfat");
      return req;
    };
    const SyncReport r1 = sync(on_fat(first));
    EXPECT_TRUE(r1.ok()) << r1.errors.join(QLatin1Char(10)).toStdString();
    const SyncReport r2 = sync(on_fat(second));
    EXPECT_TRUE(r2.ok()) << r2.errors.join(QLatin1Char(10)).toStdString();
    EXPECT_EQ(record_names(), (QStringList{"keep1.ogg", "keep2.ogg", "Ä.ogg", "ä.ogg"}));
    EXPECT_EQ(audio_on_device().size(), 4u) << "one file per record";

    remove_from(first, first_songs);
    const SyncReport dropped = sync(on_fat(first, true));
    EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
    EXPECT_EQ(dropped.deleted, 1);
    EXPECT_FALSE(stdfs::exists(dev / "Ä.ogg"));
    EXPECT_EQ(fs::read_file(dev / "ä.ogg"), "second B/ä.ogg");
    EXPECT_EQ(record_names(), (QStringList{"keep1.ogg", "keep2.ogg", "ä.ogg"}));
    devices::detail::set_medium_lookups(previous);
  }
}

// One digit of a file's digest flipped in the manifest (its size kept): the playlist's backup
// states the other digest, so the file is read again before either is trusted. It holds what the
// backup states: the record is mended (the skip rests on the file), and once the song is let go
// the file goes. So whether the digest flips while the song is in the playlist or after it was
// let go (its removed row states the digest).
TEST_F(OrchestratorSync, ADigestFlippedInTheManifestIsReadAgainAndMended) {
  const auto flip = [this](const char* name) {
    Json m = data_json("manifest.json");
    std::string sha = m["files"][name]["sha256"];
    sha[7] = sha[7] == '0' ? '1' : '0';
    m["files"][name]["sha256"] = sha;
    fs::write_file_atomic(dev / ".corvalen" / "manifest.json", m.dump());
  };
  for (const bool flipped_after_let_go : {false, true}) {
    SCOPED_TRACE(flipped_after_let_go ? "flipped after the song was let go" : "flipped while in the playlist");
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string r = flipped_after_let_go ? "2" : "1";
    const std::string bytes = "song a " + r;
    const int64_t a = add("a" + r + ".ogg", bytes);
    add("b" + r + ".ogg", "song b " + r);
    const std::string name = "a" + r + ".ogg";
    ASSERT_TRUE(sync().ok());
    if (!flipped_after_let_go) {
      flip(name.c_str());
      test::LogCapture logs;
      const SyncReport again = sync();
      EXPECT_TRUE(again.ok()) << again.errors.join('\n').toStdString();
      EXPECT_EQ(again.planned, (std::vector<std::pair<QString, int>>{{"skip", 2}}));
      EXPECT_EQ(data_json("manifest.json")["files"][name]["sha256"], sha_of(bytes).toStdString()) << "mended";
      remove(a);
    } else {
      remove(a);
      const SyncReport declined = sync(request_for(playlist_id, false));
      EXPECT_EQ(declined.declined, 1);
      EXPECT_EQ(data_json(backup_file(playlist_id))["removed"][0]["sha256"], sha_of(bytes).toStdString());
      flip(name.c_str());
    }
    const SyncReport dropped = sync(request_for(playlist_id, true));
    EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
    EXPECT_EQ(dropped.deleted, 1);
    EXPECT_FALSE(stdfs::exists(dev / name));
    EXPECT_FALSE(data_json("manifest.json")["files"].contains(name));
    EXPECT_FALSE(data_json(backup_file(playlist_id)).contains("removed"));
  }
}

// A backup of the playlist's id as the release before wrote it (no library) is judged by what it
// says. Its songs that are still known are this library's files and it records the playlist's
// name: it is this library's, so when one of its songs left the library (the file deleted, the
// folder scanned again) the file goes, and the backup is written over; so also where the song was
// the only one of its folder and made into a product that stays there (a song that is gone is no
// other library's). Where nothing tells (the
// library's folder was renamed, so none of its songs is known; a second library over the same
// music folder, whose playlist of that id has another name), it keeps its files and is never
// written over: the file the playlist let go stays, counted, and the texts say whose the backup
// could not be told.
TEST_F(OrchestratorSync, AnOldBackupWithoutALibraryIsJudgedByWhatItSays) {
  enum class How { LEFT, LEFT_BY_PRODUCT, RENAMED, SECOND };
  struct Case {
    const char* what;
    How how;
    bool told;  // the backup is found to be this library's
  };
  int round = 0;
  for (const Case c : {Case{"a song left the library", How::LEFT, true},
                       Case{"the only song of a folder, made into a product, left it", How::LEFT_BY_PRODUCT, true},
                       Case{"the library's folder was renamed", How::RENAMED, false},
                       Case{"a second library over the same folder", How::SECOND, false}}) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dev);
    stdfs::create_directories(dev);
    const std::string r = std::to_string(++round);
    const test::LibraryFixture mine = library_named("pool" + r, QStringLiteral("游泳"));
    std::vector<int64_t> ids;
    const bool products = c.how == How::LEFT_BY_PRODUCT;
    for (const char* n : {"a", "b", "c"}) {
      if (!products) {
        ids.push_back(mine.add(std::string("swim-") + n + ".ogg", "swim " + r + n));
        continue;
      }
      const stdfs::path song = mine.music / (*n == 'c' ? "alone" : "two") / (std::string("swim-") + n + ".mp3");
      test::write_audio(song, test::AudioKind::MP3, {}, 0.3 + 0.1 * ids.size());
      ids.push_back(mine.add_file(song));
    }
    const std::string gone = products ? "swim-c-processed.mp3" : "swim-c.ogg";
    ASSERT_TRUE(sync(request_in(mine)).ok());
    Json old = data_json(backup_file(mine.playlist_id));
    old.erase("library");
    for (Json& t : old["tracks"]) t.erase("origin");
    fs::write_file_atomic(dev / ".corvalen" / backup_file(mine.playlist_id), old.dump(1));
    const std::string as_written = fs::read_file(dev / ".corvalen" / backup_file(mine.playlist_id));

    std::optional<test::LibraryFixture> second;
    SyncRequest req = request_in(mine, true);
    if (c.how == How::LEFT || c.how == How::LEFT_BY_PRODUCT) {
      // The song's file is deleted and the folder scanned again: its row goes.
      stdfs::remove(products ? mine.music / "alone" / "swim-c.mp3" : mine.music / "swim-c.ogg");
      auto conn = mine.open();
      conn->execute("DELETE FROM tracks WHERE id = ?", {ids[2]});
      conn->commit();
    } else if (c.how == How::RENAMED) {
      const stdfs::path moved = mine.music.parent_path() / ("pool" + r + "-moved");
      stdfs::rename(mine.music, moved);
      auto conn = mine.open();
      conn->execute("UPDATE music_sources SET root_path = ?", {fs::from_path(moved)});
      for (const storage::Row& row : conn->query("SELECT id, path FROM tracks")) {
        const QString path = row["path"].to_text();
        conn->execute("UPDATE tracks SET path = ? WHERE id = ?",
                      {fs::from_path(moved / fs::to_path(path).filename()), row["id"].to_int()});
      }
      conn->commit();
      mine.remove(ids[2]);
    } else {
      second.emplace(appdata.file(QString::fromStdString("second" + r + ".db")), mine.music, QStringLiteral("跑步"));
      ASSERT_EQ(second->playlist_id, mine.playlist_id);
      // It scans the same folder, and its playlist of that id holds two of the songs.
      second->add_file(mine.music / "swim-a.ogg");
      second->add_file(mine.music / "swim-b.ogg");
      second->add_file(mine.music / "swim-c.ogg", true);
      req = request_in(*second, true);
    }
    // The scene link names the backup this sync writes for the playlist, as it reads them first.
    const QString scene_backup =
        SyncOrchestrator(req.db_path).playlist_claims(dev / ".corvalen", req.playlist_id, false).own_id() +
        QStringLiteral(".json");
    test::LogCapture logs;
    const SyncReport report = sync(req);
    EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    EXPECT_EQ(stdfs::exists(dev / gone), !c.told);
    EXPECT_EQ(report.deleted, c.told ? 1 : 0);
    EXPECT_EQ(report.untold, c.told ? 0 : 1);
    EXPECT_EQ(report.kept_for_others, 0);
    const QStringList backups = test::DeviceTree::names(dev / ".corvalen" / "playlists");
    QStringList warned;
    for (const LogRecord& w : logs.of(LOGGER, WARNING)) warned << w.message;
    if (c.told) {
      EXPECT_EQ(backups.size(), 1);
      EXPECT_TRUE(data_json(backup_file(mine.playlist_id)).contains("library")) << "taken over";
      EXPECT_EQ("playlists/" + scene_backup.toStdString(), backup_file(mine.playlist_id));
      EXPECT_TRUE(warned.isEmpty()) << warned.join('\n').toStdString();
      continue;
    }
    EXPECT_EQ(backups.size(), 2) << "written beside it";
    EXPECT_EQ(fs::read_file(dev / ".corvalen" / backup_file(mine.playlist_id)), as_written);
    EXPECT_NE("playlists/" + scene_backup.toStdString(), backup_file(mine.playlist_id));
    EXPECT_TRUE(backups.contains(scene_backup)) << backups.join(' ').toStdString();
    EXPECT_TRUE(let_go_text(report.kept_for_others, report.held_back, report.declined, report.untold)
                    .contains(QStringLiteral("旧歌单备份无法确认是否为本音乐库所写 1 个")));
    ASSERT_EQ(warned.size(), 1) << warned.join('\n').toStdString();
    EXPECT_TRUE(warned[0].startsWith(
        QStringLiteral("设备上已有同编号的旧歌单备份「游泳」，未写明所属音乐库，无法确认是否为本音乐库所写")))
        << warned[0].toStdString();
    EXPECT_FALSE(warned[0].contains(QStringLiteral("另一个音乐库")));
  }
}

// Two libraries over one music folder share a device. A's first sync ends after its manifest and
// before its backup (a crash, or the backup deleted by hand): its files are recorded as A's and no
// backup names them. B, whose playlist holds some of the same songs, finds them in place and takes
// them as shared (its preview counts them there, its backup names them); letting them go with
// deletions allowed drops only its claim: they stay, counted as another library's, until A lets
// them go. A never counts B's claim as a playlist of its own, nor B's files as ones it let go.
TEST_F(OrchestratorSync, AFileAnotherLibraryWroteStaysHersWhenTheLibraryThatTookItLetsItGo) {
  const test::LibraryFixture other{appdata.file("other.db"), lib, QStringLiteral("游泳")};
  const auto [mine, shared] = first_sync_ended_before_its_backup(other);

  const auto [plan, selected] = SyncOrchestrator(other.db_path()).preview(request_in(other));
  EXPECT_EQ(plan.counts(), (std::vector<std::pair<QString, int>>{{"skip", 2}, {"add", 1}}));
  ASSERT_TRUE(sync(request_in(other)).ok());
  for (const int64_t t : shared) other.remove(t);
  const SyncReport dropped = sync(request_in(other, true));
  EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
  EXPECT_EQ(dropped.deleted, 0);
  EXPECT_EQ(dropped.foreign, 2);
  EXPECT_EQ(dropped.kept_for_others, 0);
  EXPECT_EQ(let_go_text(dropped.kept_for_others, dropped.held_back, dropped.declined, dropped.untold, dropped.foreign,
                        dropped.unwritten),
            QStringLiteral("已移出歌单的 2 个文件仍在设备上（其它音乐库写入或仍在使用 2 个）"));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(on_device("s" + std::to_string(i) + ".ogg"), "song " + std::to_string(i));
  // Its claim is gone: its backup names them no more, in no list.
  const std::string theirs = fs::read_file(dev / ".corvalen" / backup_file(other.playlist_id));
  EXPECT_EQ(theirs.find("s3.ogg"), std::string::npos) << theirs;
  const SyncReport again = sync(request_in(other, true));
  EXPECT_EQ(again.let_go_kept(), 0) << "letting go once is enough";

  // A's next sync names them; B's files are nothing A let go. Once A lets them go, they go.
  const SyncReport named = sync(request_for(playlist_id, true));
  EXPECT_TRUE(named.ok()) << named.errors.join('\n').toStdString();
  EXPECT_EQ(named.let_go_kept(), 0);
  the_writer_lets_the_shared_go(mine);
  EXPECT_EQ(on_device("only-theirs.ogg"), "only theirs");
}

// The same two libraries, and then the manifest is cut short (an unsafe unplug). B's next sync
// rebuilds it from the backups: the files B took as shared are still A's there (B's backup says
// who wrote them), and A's files that no backup names stay unrecorded, named in the mend's text.
// Letting the shared ones go deletes nothing; A deletes them once it lets them go.
TEST_F(OrchestratorSync, AMendedManifestGivesAFileTakenAsSharedBackToTheLibraryThatWroteIt) {
  const test::LibraryFixture other{appdata.file("other.db"), lib, QStringLiteral("游泳")};
  const auto [mine, shared] = first_sync_ended_before_its_backup(other);
  const std::string own_library = data_json("manifest.json")["files"]["s1.ogg"]["library"];
  ASSERT_TRUE(sync(request_in(other)).ok());
  const stdfs::path manifest = dev / ".corvalen" / "manifest.json";
  std::string bytes = fs::read_file(manifest);
  bytes.resize(bytes.size() / 2);
  fs::write_file_atomic(manifest, bytes);

  const SyncReport mended = sync(request_in(other));
  EXPECT_TRUE(mended.ok()) << mended.errors.join('\n').toStdString();
  EXPECT_EQ(mended.deletions_blocked,
            QStringLiteral("manifest 损坏，已按设备上的文件与歌单备份重建记录（3 个文件，2 个无法确认的文件保留不动，"
                           "今后视为你自己的文件，不需要的可手动删除：s1.ogg、s2.ogg）：本次不删除任何文件，"
                           "下次同步起照常删除已移出歌单的文件"));
  EXPECT_EQ(record_names(), (QStringList{"only-theirs.ogg", "s3.ogg", "s4.ogg"}));
  const Json rebuilt = data_json("manifest.json");
  for (const char* name : {"s3.ogg", "s4.ogg"}) EXPECT_EQ(rebuilt["files"][name]["library"], own_library) << name;
  EXPECT_NE(rebuilt["files"]["only-theirs.ogg"]["library"], own_library);

  for (const int64_t t : shared) other.remove(t);
  const SyncReport dropped = sync(request_in(other, true));
  EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
  EXPECT_EQ(dropped.deleted, 0);
  EXPECT_EQ(dropped.foreign, 2);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(on_device("s" + std::to_string(i) + ".ogg"), "song " + std::to_string(i));

  the_writer_lets_the_shared_go(mine);
}

// Two libraries over one music folder; B's first sync ended before its backup, so its records name
// B and no backup names them. A, which catalogued the same songs but holds none of them, never
// deletes them and does not count them among the files it let go; B deletes its own once none of
// its playlists holds the song. Files whose records name no library (an older version's run that
// ended before its backup) are A's by no record: they stay, and the count says so, apart from the
// files another playlist of A holds.
TEST_F(OrchestratorSync, FilesOfAnotherLibraryOrOfNoneAreNeitherDeletedNorCountedAsAnotherPlaylists) {
  add("mine.ogg", "mine");
  add("theirs.ogg", "theirs", true);
  const test::LibraryFixture other{appdata.file("other.db"), lib, QStringLiteral("游泳")};
  const int64_t song = other.add_file(lib / "theirs.ogg");
  other.add("b-own.ogg", "b own");
  ASSERT_TRUE(sync(request_for(playlist_id)).ok());
  ASSERT_TRUE(sync(request_in(other)).ok());
  for (const QString& b : DeviceTree::names(dev / ".corvalen" / "playlists"))
    if (b != QString::fromStdString(backup_file(playlist_id)).section('/', 1))
      stdfs::remove(dev / ".corvalen" / "playlists" / fs::to_path(b));
  for (int round = 0; round < 2; ++round) {
    const SyncReport report = sync(request_for(playlist_id, true));
    EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    EXPECT_EQ(report.deleted, 0);
    EXPECT_EQ(report.let_go_kept(), 0) << "A's playlist never held it";
    EXPECT_EQ(on_device("theirs.ogg"), "theirs");
  }
  other.remove(song);
  const SyncReport dropped = sync(request_in(other, true));
  EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
  EXPECT_EQ(dropped.deleted, 1);
  EXPECT_FALSE(stdfs::exists(dev / "theirs.ogg"));

  // Records without a library: three songs A let go, one of them also in another playlist of A.
  std::vector<int64_t> songs;
  for (const char* n : {"x.ogg", "y.ogg", "z.ogg"}) songs.push_back(add(n, n));
  playlist(QStringLiteral("另一个"), {songs[0]});
  ASSERT_TRUE(sync().ok());
  Json manifest = data_json("manifest.json");
  for (auto& [name, rec] : manifest["files"].items()) rec.erase("library");
  fs::write_file_atomic(dev / ".corvalen" / "manifest.json", dump_json(manifest));
  const stdfs::path own = dev / ".corvalen" / backup_file(playlist_id);
  Json backup = parse_json(fs::read_file(own));
  Json tracks = Json::array();
  for (const Json& e : backup["tracks"])
    if (e["device_name"] == "mine.ogg") tracks.push_back(e);
  backup["tracks"] = tracks;
  fs::write_file_atomic(own, dump_json(backup));  // as the run killed before its backup left it
  for (const int64_t t : songs) remove(t);
  const SyncReport kept = sync(request_for(playlist_id, true));
  EXPECT_TRUE(kept.ok()) << kept.errors.join('\n').toStdString();
  EXPECT_EQ(kept.deleted, 0);
  EXPECT_EQ(let_go_text(kept.kept_for_others, kept.held_back, kept.declined, kept.untold, kept.foreign, kept.unwritten),
            QStringLiteral("已移出歌单的 2 个文件仍在设备上（2 个文件没有记录是哪个库写的，未自动删除）"));
  for (const char* n : {"x.ogg", "y.ogg", "z.ogg"}) EXPECT_EQ(on_device(n), n);
}

// A file the manifest records and no backup names, as a run that ended between saving its
// manifest and writing its backup leaves it (the manifest is also saved part-way through long
// runs): while a playlist of the library holds its song it stays and is not counted (that
// playlist's next sync names it); once none does, a sync with deletions allowed deletes it, and
// until then it is counted among the files that stay.
TEST_F(OrchestratorSync, AFileNoBackupNamesGoesOnceNoPlaylistHoldsItsSong) {
  add("a.ogg", "song a");
  add("b.ogg", "song b");
  ASSERT_TRUE(sync().ok());
  const stdfs::path own = dev / ".corvalen" / backup_file(playlist_id);
  const std::string before = fs::read_file(own);
  const int64_t c = add("c.ogg", "song c");
  const int64_t d = add("d.ogg", "song d");
  const int64_t other = playlist(QStringLiteral("另一个"), {d});
  ASSERT_TRUE(sync().ok());
  fs::write_file_atomic(own, before);  // the backup as it stood before the run
  remove(c);
  remove(d);

  const SyncReport declined = sync(request_for(playlist_id, false));
  EXPECT_TRUE(declined.ok()) << declined.errors.join('\n').toStdString();
  EXPECT_EQ(declined.declined, 1) << "c.ogg, which no playlist holds";
  EXPECT_EQ(declined.kept_for_others, 0);
  EXPECT_EQ(on_device("c.ogg"), "song c");
  const SyncReport dropped = sync(request_for(playlist_id, true));
  EXPECT_TRUE(dropped.ok()) << dropped.errors.join('\n').toStdString();
  EXPECT_EQ(dropped.deleted, 1);
  EXPECT_FALSE(stdfs::exists(dev / "c.ogg"));
  EXPECT_EQ(on_device("d.ogg"), "song d") << "the other playlist holds its song";
  remove_from(other, {d});
  const SyncReport later = sync(request_for(playlist_id, true));
  EXPECT_TRUE(later.ok()) << later.errors.join('\n').toStdString();
  EXPECT_EQ(later.deleted, 1);
  EXPECT_FALSE(stdfs::exists(dev / "d.ogg"));
  EXPECT_EQ(on_device("a.ogg"), "song a");
}

// The same for a song made into a product: what decides is whether a playlist holds the song it
// was made from, not whether one holds a song beside it (the products folder is shared).
TEST_F(OrchestratorSync, AProductNoBackupNamesGoesOnceNoPlaylistHoldsItsSong) {
  for (const char* n : {"s1", "s2"}) {
    test::write_audio(lib / "album" / (std::string(n) + ".mp3"), test::AudioKind::MP3, {}, n[1] == '1' ? 0.3 : 0.4);
    add_file(lib / "album" / (std::string(n) + ".mp3"));
  }
  ASSERT_TRUE(sync().ok());
  const stdfs::path own = dev / ".corvalen" / backup_file(playlist_id);
  const std::string before = fs::read_file(own);
  test::write_audio(lib / "album" / "s3.mp3", test::AudioKind::MP3, {}, 0.5);
  const int64_t third = add_file(lib / "album" / "s3.mp3");
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(stdfs::exists(dev / "s3-processed.mp3"));
  fs::write_file_atomic(own, before);  // the backup as it stood before the run
  remove(third);
  const SyncReport report = sync(request_for(playlist_id, true));
  EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
  EXPECT_EQ(report.deleted, 1);
  EXPECT_EQ(report.let_go_kept(), 0);
  EXPECT_FALSE(stdfs::exists(dev / "s3-processed.mp3"));
  EXPECT_FALSE(data_json("manifest.json")["files"].contains("s3-processed.mp3"));
  EXPECT_TRUE(stdfs::exists(dev / "s1-processed.mp3"));
}

TEST(OrchestratorPlaylistNameReader, ReadsTheLibrary) {
  test::TempAppData appdata;
  const QString db = fs::from_path(appdata.file("corvalen.db"));
  int64_t id = 0;
  {
    auto conn = storage::connect(db);
    id = storage::PlaylistRepo(*conn).create(QStringLiteral("  夜跑  "));
  }
  EXPECT_EQ(read_playlist_name(db, id), QStringLiteral("  夜跑  "));
  EXPECT_EQ(read_playlist_name(db, id + 1), std::nullopt);
  SyncRequest req{.device = {}, .playlist_id = id, .db_path = db};
  EXPECT_EQ(playlist_name(req), QStringLiteral("夜跑"));

  // A library that cannot be opened: the fallback name and one warning.
  test::LogCapture logs;
  req.db_path = fs::from_path(appdata.file("corvalen.db") / "not-a-folder" / "x.db");
  EXPECT_EQ(playlist_name(req), pyfmt("playlist-%d", id));
  EXPECT_EQ(logs.of(LOGGER, WARNING).size(), 1u);
}

TEST(OrchestratorEarlierCopies, SourceTextsOfAFailedTrack) {
  const auto sources = [](const char* path) { return detail::earlier_copy_sources(Track{.path = path}); };
  EXPECT_EQ(sources("/m/a.ogg"), (QStringList{"/m/a.ogg"}));
  EXPECT_EQ(sources("/m/a.MP3"), (QStringList{"/m/a.MP3", "/m/.corvalen-postprocess/a-processed.mp3"}));
  EXPECT_EQ(sources("/m/a.ncm"), (QStringList{"/m/a.ncm", "/m/a.flac", "/m/a.mp3", "/m/a.m4a", "/m/a.wav"}));
}

// A device that goes away during the run fails the songs it left undone, and says so once: one
// error in the report and no line per song.
TEST_F(OrchestratorSync, ADeviceGoneMidwayIsSaidOnceNotOncePerSong) {
  for (int i = 0; i < 6; ++i) add("s" + std::to_string(i) + ".ogg", std::string(100 + i, static_cast<char>('a' + i)));
  int written = 0;
  const stdfs::path moved = dev.string() + "-moved";
  const detail::AfterWriteHook previous = detail::set_after_write_hook([&](const stdfs::path&) {
    if (++written == 2) stdfs::rename(dev, moved);
  });
  test::LogCapture logs;
  const SyncReport report = sync();
  detail::set_after_write_hook(previous);
  EXPECT_EQ(report.transferred, 1);
  EXPECT_EQ(report.failed, 5);
  EXPECT_EQ(report.errors, QStringList{devices::TEXT_DEVICE_GONE});
  EXPECT_TRUE(logs.of(LOGGER, ERROR).empty()) << logs.lines().join('\n').toStdString();
}

// A song whose file cannot be read that would take the name of a file its playlist let go takes
// nothing: the let-go file stays until the song can be copied in its place, and the reason speaks
// of no device copy, since the device holds none of this song.
TEST_F(OrchestratorSync, AnUnreadableSongReplacesNoFileItsPlaylistLetGo) {
  const int64_t old_song = add("A/同名歌.ogg", "old audio", true);
  const int64_t new_song = add("B/同名歌.ogg", "new audio", true);
  const int64_t p = playlist(QStringLiteral("替换"), {old_song});
  ASSERT_TRUE(sync(request_for(p)).ok());
  {
    auto conn = library.open();
    storage::PlaylistRepo(*conn).remove_track(p, old_song);
    storage::PlaylistRepo(*conn).add_track(p, new_song);
  }
  const QString unreadable = fs::from_path(lib / "B" / "同名歌.ogg");
  const detail::SourceOpener previous =
      detail::set_source_opener([unreadable](const QString& file) { return file == unreadable ? EIO : 0; });
  const SyncReport report = sync(request_for(p, true));
  detail::set_source_opener(previous);
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(report.failed, 1);
  EXPECT_EQ(on_device("同名歌.ogg"), "old audio");
  EXPECT_EQ(
      report.errors,
      QStringList{QStringLiteral("同名歌.ogg: 源文件无法读取（读取失败: Input/output error），未复制: ") + unreadable});
  const SyncReport later = sync(request_for(p, true));
  EXPECT_TRUE(later.ok()) << later.errors.join('\n').toStdString();
  EXPECT_EQ(on_device("同名歌.ogg"), "new audio");
}

}  // namespace
}  // namespace corvalen::application

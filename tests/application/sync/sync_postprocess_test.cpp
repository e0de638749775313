#include "application/sync/sync_postprocess.h"

#include "base/logging_setup.h"
#include "support/audio_fixtures.h"
#include "support/log_capture.h"
#include "support/renumbering_medium.h"
#include "util/errors.h"
#include "util/file_stamp.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>
#include <map>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using test::AudioKind;
using test::LogCapture;

const QString LOGGER = QStringLiteral("corvalen.application.sync_postprocess");

class SyncPostprocessTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  stdfs::path dir() const { return fs::to_path(tmp.path()); }
  QString at(const std::string& name) const { return fs::from_path(dir() / name); }
  QString song(const std::string& name = "Song.wav", AudioKind kind = AudioKind::WAV, double seconds = 0.5) const {
    test::write_audio(dir() / name, kind, {}, seconds);
    return at(name);
  }
  static std::string read(const QString& path) { return fs::read_file(fs::to_path(path)); }
  // The line a product's record leaves while the product is being made or after it failed: the name
  // stays the source's (a file of the test's folder), and no product is vouched for.
  std::optional<Json> claim(const char* source_name) const {
    Json j = Json::object();
    j["source_name"] = source_name;
    j["source_folder"] = tmp.path().toStdString();
    return j;
  }
  static bool exists(const QString& path) { return stdfs::exists(fs::to_path(path)); }
  // The product folder's file names, sorted.
  QStringList product_folder(const QString& source) const {
    QStringList names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(fs::to_path(outputs_dir(source)), ec))
      names.push_back(fs::from_path(e.path().filename()));
    names.sort();
    return names;
  }
  static void set_mtime_ns(const QString& path, int64_t ns) {
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fs::to_path(path).c_str(), times, 0), 0);
  }
  static int64_t mtime_ns(const QString& path) {
    struct stat st {};
    ::stat(fs::to_path(path).c_str(), &st);
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
};

TEST(SyncPostprocessNames, ProductPathIsDeterministic) {
  struct Case {
    const char* source;
    std::optional<QString> folder;
    const char* product;
  };
  for (const Case& c : {
           Case{"/music/Song.MP3", std::nullopt, "/music/.corvalen-postprocess/Song-processed.mp3"},
           Case{"/music/a.b.flac", std::nullopt, "/music/.corvalen-postprocess/a.b-processed.flac"},
           Case{"/music/a.ncm", std::nullopt, "/music/.corvalen-postprocess/a-processed.mp3"},
           Case{"/music/plain", std::nullopt, "/music/.corvalen-postprocess/plain-processed.mp3"},
           Case{"/music/x.wav", QStringLiteral("/elsewhere"), "/elsewhere/x-processed.wav"},
       }) {
    EXPECT_EQ(planned_output_path(QString::fromUtf8(c.source), c.folder), QString::fromUtf8(c.product)) << c.source;
  }
  EXPECT_EQ(POSTPROCESS_DIRNAME, QStringLiteral(".corvalen-postprocess"));
  EXPECT_EQ(detail::working_path(QStringLiteral("/m/.corvalen-postprocess/x-processed.mp3")),
            QStringLiteral("/m/.corvalen-postprocess/x-processed.part.mp3"));
}

// Products are named by the rule above, except where two files of one folder differ only in the
// letter case of their extension: those keep their extensions as written, so that each has a
// product of its own. The answer follows the folder as it is now.
TEST_F(SyncPostprocessTest, FilesNamedAlikeButForTheExtensionsCaseHaveProductsOfTheirOwn) {
  const auto product_name = [&](const char* name) { return fs::file_name_of(planned_output_path(at(name))); };
  test::write_bytes(dir() / "Song.MP3", "one");
  test::write_bytes(dir() / "Other.Flac", "two");
  EXPECT_EQ(product_name("Song.MP3"), QStringLiteral("Song-processed.mp3")) << "alone: the rule's name";
  test::write_bytes(dir() / "Song.mp3", "three");
  test::write_bytes(dir() / "Song.Mp3", "four");
  test::write_bytes(dir() / "song.MP3", "five: another stem");
  EXPECT_EQ(product_name("Song.MP3"), QStringLiteral("Song-processed.MP3"));
  EXPECT_EQ(product_name("Song.Mp3"), QStringLiteral("Song-processed.Mp3"));
  EXPECT_EQ(product_name("Song.mp3"), QStringLiteral("Song-processed.mp3"));
  EXPECT_EQ(product_name("song.MP3"), QStringLiteral("song-processed.mp3"));
  EXPECT_EQ(product_name("Other.Flac"), QStringLiteral("Other-processed.flac"));
  stdfs::remove(dir() / "Song.mp3");
  stdfs::remove(dir() / "Song.Mp3");
  EXPECT_EQ(product_name("Song.MP3"), QStringLiteral("Song-processed.mp3"));
}

// Once made, a product keeps its name: a file named as its source is but for the letter case of the
// extension that comes into the folder, or goes from it, changes no product's name, and the newcomer
// takes a name of its own; also when the source was edited since its product was made. So do the
// products of the version before, whose records name the file but not its folder. Those of older
// versions, whose records name no source, keep theirs while they were made from the file as it is.
TEST_F(SyncPostprocessTest, AProductKeepsItsNameWhateverComesIntoOrGoesFromItsFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> made;  // the folder's files, whose products are made in this order
    const char* twin;               // then this file appears (when not made) or goes (when made)
    bool edited;                    // the files made are edited before
    std::map<std::string, std::string> names;
    // Where records that name no source decide otherwise (the older versions' rule).
    std::optional<std::map<std::string, std::string>> unnamed_names{};
  };
  const std::vector<Case> cases = {
      {"a twin appears",
       {"Song.WAV"},
       "Song.wav",
       false,
       {{"Song.WAV", "Song-processed.wav"}, {"Song.wav", "Song-processed-2.wav"}}},
      {"a twin appears after the file was edited",
       {"Song.WAV"},
       "Song.wav",
       true,
       {{"Song.WAV", "Song-processed.wav"}, {"Song.wav", "Song-processed-2.wav"}},
       std::map<std::string, std::string>{{"Song.WAV", "Song-processed.WAV"}, {"Song.wav", "Song-processed.wav"}}},
      {"a twin in upper case appears",
       {"Song.wav"},
       "Song.WAV",
       false,
       {{"Song.wav", "Song-processed.wav"}, {"Song.WAV", "Song-processed.WAV"}}},
      {"a twin goes", {"Song.WAV", "Song.wav"}, "Song.wav", false, {{"Song.WAV", "Song-processed.WAV"}}},
  };
  enum class Records { AS_WRITTEN, FILE_NAME_ONLY, NO_SOURCE };
  int round = 0;
  for (const Records records : {Records::AS_WRITTEN, Records::FILE_NAME_ONLY, Records::NO_SOURCE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", records of kind " + std::to_string(static_cast<int>(records)));
      const stdfs::path folder = dir() / ("round" + std::to_string(++round));
      const auto source = [&](const std::string& name) { return fs::from_path(folder / name); };
      for (size_t i = 0; i < c.made.size(); ++i)
        test::write_audio(folder / c.made[i], AudioKind::WAV, {}, 0.3 + 0.2 * static_cast<double>(i));
      for (const std::string& name : c.made) {
        const Product made = make_product(source(name));
        if (records == Records::AS_WRITTEN) continue;
        Json record = product_records::find(made.path).value();
        record.erase("source_folder");
        if (records == Records::NO_SOURCE) record.erase("source_name");
        product_records::put(made.path, record);
      }
      if (c.edited)
        for (const std::string& name : c.made) test::write_audio(folder / name, AudioKind::WAV, {}, 1.1);
      const bool appears = std::find(c.made.begin(), c.made.end(), c.twin) == c.made.end();
      if (appears)
        test::write_audio(folder / c.twin, AudioKind::WAV, {}, 0.9);
      else
        stdfs::remove(folder / c.twin);
      const auto& names = records == Records::NO_SOURCE && c.unnamed_names ? *c.unnamed_names : c.names;
      for (const auto& [name, product] : names) {
        const Product got = make_product(source(name), {.reuse_ready = true});
        EXPECT_EQ(fs::file_name_of(got.path), QString::fromStdString(product)) << name;
        EXPECT_EQ(read(got.path), read(source(name))) << name << ": its own bytes";
        EXPECT_EQ(planned_output_path(source(name)), got.path) << name;
      }
    }
  }
}

TEST_F(SyncPostprocessTest, SourcesOutsideTheSyncFormatsAreRefusedUntouched) {
  LogCapture logs;
  struct Case {
    const char* name;
    const char* what;
  };
  for (const Case& c : {Case{"a.ncm", "bad_request: 不支持的源格式: '.ncm'（同步只处理本地合法音频）"},
                        Case{"b.OGG", "bad_request: 不支持的源格式: '.OGG'（同步只处理本地合法音频）"},
                        Case{"plain", "bad_request: 不支持的源格式: ''（同步只处理本地合法音频）"},
                        Case{"it.s'x", "bad_request: 不支持的源格式: \".s'x\"（同步只处理本地合法音频）"}}) {
    SCOPED_TRACE(c.name);
    test::write_bytes(dir() / c.name, "data");
    EXPECT_FALSE(postprocess_ready(at(c.name)));
    try {
      process_track(at(c.name));
      ADD_FAILURE() << "no error";
    } catch (const PostprocessGateError& e) {
      EXPECT_EQ(e.error_code(), QStringLiteral("bad_request"));
      EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromUtf8(c.what));
    }
  }
  EXPECT_FALSE(exists(outputs_dir(at("a.ncm"))));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SyncPostprocessTest, ProcessedProductIsReadyUntilItsSourceChanges) {
  const QString src = song();
  EXPECT_FALSE(postprocess_ready(src));
  const QString product = process_track(src);
  EXPECT_EQ(product, planned_output_path(src));
  EXPECT_EQ(read(product), read(src));
  EXPECT_EQ(product_folder(src), (QStringList{"Song-processed.wav", "records.jsonl", "records.lock"}));
  EXPECT_TRUE(postprocess_ready(src));

  // Same size, other content, and the old modification time back: only the record tells.
  const int64_t when = mtime_ns(src);
  std::string flipped = read(src);
  flipped.back() = char(flipped.back() ^ 1);
  test::write_bytes(fs::to_path(src), flipped);
  set_mtime_ns(src, when);
  EXPECT_FALSE(postprocess_ready(src));

  // Processing again replaces the product and makes it ready for the new content.
  EXPECT_EQ(process_track(src), product);
  EXPECT_EQ(read(product), flipped);
  EXPECT_TRUE(postprocess_ready(src));
}

TEST_F(SyncPostprocessTest, ReadinessRefusesIncompleteOrUnplayableProducts) {
  struct Case {
    const char* label;
    std::function<void(const QString& src, const QString& product)> spoil;
  };
  const std::vector<Case> cases = {
      {"no product", [](const QString&, const QString& p) { stdfs::remove(fs::to_path(p)); }},
      {"no source", [](const QString& s, const QString&) { stdfs::remove(fs::to_path(s)); }},
      {"unreadable source",
       [](const QString& s, const QString&) {
         stdfs::remove(fs::to_path(s));
         stdfs::create_directory(fs::to_path(s));
       }},
      {"no record log",
       [](const QString&, const QString& p) { stdfs::remove(fs::to_path(product_records::log_path(p))); }},
      {"record withdrawn", [](const QString&, const QString& p) { product_records::put(p, std::nullopt); }},
      {"record cut short by a crash",
       [](const QString&, const QString& p) {
         const stdfs::path log = fs::to_path(product_records::log_path(p));
         stdfs::resize_file(log, stdfs::file_size(log) - 3);
       }},
      {"truncated but still playable product",
       [](const QString&, const QString& p) {
         stdfs::resize_file(fs::to_path(p), stdfs::file_size(fs::to_path(p)) - 2);
         EXPECT_TRUE(validator_probe(p).has_value());
       }},
      {"same size, no audio",
       [](const QString&, const QString& p) {
         test::write_bytes(fs::to_path(p), std::string(stdfs::file_size(fs::to_path(p)), 'x'));
       }},
      {"a nanosecond older than the source",
       [](const QString& s, const QString& p) { set_mtime_ns(s, mtime_ns(p) + 1); }},
      {"product's times changed", [](const QString&, const QString& p) { set_mtime_ns(p, mtime_ns(p) + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& e : stdfs::directory_iterator(dir())) stdfs::remove_all(e.path());
    const QString src = song();
    const QString product = process_track(src);
    ASSERT_TRUE(postprocess_ready(src));
    c.spoil(src, product);
    EXPECT_FALSE(postprocess_ready(src));
  }
  // Equal modification times count as not older.
  for (const auto& e : stdfs::directory_iterator(dir())) stdfs::remove_all(e.path());
  const QString src = song();
  const QString product = process_track(src);
  set_mtime_ns(src, mtime_ns(product));
  EXPECT_TRUE(postprocess_ready(src));
}

// A source's fingerprint is trusted only while the file has the stamp it was taken under: a source
// changed with its size kept is read again. A product is taken only while it has the stamp its
// record states: one changed behind its record (its times put back or not), one without a record
// that speaks of it, and one an older version recorded without stamps are made again from the
// source, never read again and adopted.
// On a medium whose driver keeps file numbers, a product with another stamp than its record's was
// changed behind the record and is made again; where the driver numbers files anew at each mount
// (a stand-in of exFAT through FUSE), a stamp holds no number, so a remount changes nothing, and a
// product with another stamp is checked by its record's digest first: kept when it holds those
// bytes, made again when not.
TEST_F(SyncPostprocessTest, EditedFilesAreReadAgainAndProductsWithoutTheirRecordAreMadeAgain) {
  // Rewrites the file in place with its last byte flipped (same size, same inode) and a later
  // modification time. A source's stays older than its product's: the edit is known by the
  // source's stamp alone.
  const auto edit_in_place = [](const QString& path, int64_t later_ns) {
    const int64_t when = mtime_ns(path);
    std::string bytes = read(path);
    bytes.back() = char(bytes.back() ^ 1);
    test::write_bytes(fs::to_path(path), bytes);
    set_mtime_ns(path, when + later_ns);
  };
  struct Case {
    const char* label;
    std::function<void(const QString& src, const QString& product, test::RenumberingMedium* medium)> change;
    bool made_again;             // on a medium that keeps file numbers
    bool made_again_renumbered;  // on one that numbers them anew at each mount
  };
  const std::vector<Case> cases = {
      {"product edited in place", [&](const QString&, const QString& p, auto) { edit_in_place(p, 1000000000); }, true,
       true},
      {"product edited in place, its time put back",
       [&](const QString&, const QString& p, auto) { edit_in_place(p, 0); }, true, true},
      {"source edited in place", [&](const QString& s, const QString&, auto) { edit_in_place(s, 1); }, true, true},
      // Its time moved back, not on: a source time past the product's is a newer source. (The
      // product is made within the file system's time step of the source, so a step on could
      // already pass it.)
      {"source only touched", [](const QString& s, const QString&, auto) { set_mtime_ns(s, mtime_ns(s) - 1000000000); },
       false, false},
      {"record missing", [&](const QString&, const QString& p, auto) { product_records::put(p, std::nullopt); }, true,
       true},
      {"record file of an older version",
       [&](const QString& s, const QString& p, auto) {
         Json old = Json::object();
         old["source_size"] = stdfs::file_size(fs::to_path(s));
         old["source_sha256"] = hash::sha256_hex(read(s));
         old["product_size"] = stdfs::file_size(fs::to_path(p));
         stdfs::remove(fs::to_path(product_records::log_path(p)));
         test::write_bytes(fs::to_path(detail::done_record_path(p)), dump_json(old));
       },
       true, true},
      {"record of the file the product replaced",
       [](const QString&, const QString& p, auto) {
         // The same bytes under a new inode, as when a crash undid a product's replacement.
         const stdfs::path copy = fs::to_path(p + QStringLiteral(".copy"));
         stdfs::copy_file(fs::to_path(p), copy);
         stdfs::rename(copy, fs::to_path(p));
       },
       true, false},
      {"medium unplugged and plugged in again",
       [](const QString&, const QString&, test::RenumberingMedium* medium) {
         if (medium) medium->remount();
       },
       false, false},
      // The times of a FAT medium shift when the clock changes to summer time.
      {"product's time an hour on, its bytes the same",
       [](const QString&, const QString& p, auto) { set_mtime_ns(p, mtime_ns(p) + int64_t(3600) * 1000000000); }, true,
       false},
      {"record written while the file numbers counted",
       [](const QString& s, const QString& p, auto) {
         // As the version before wrote it on any medium: the stamps hold the files' inodes.
         const auto inode = [](const QString& path) {
           struct stat st {};
           ::stat(fs::to_path(path).c_str(), &st);
           return static_cast<int64_t>(st.st_ino);
         };
         Json j = product_records::find(p).value();
         j["source_stamp"]["inode"] = inode(s);
         j["product_stamp"]["inode"] = inode(p);
         product_records::put(p, j);
       },
       false, false},
  };
  for (const bool renumbering : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (renumbering ? " (a medium that renumbers files)" : ""));
      for (const auto& e : stdfs::directory_iterator(dir())) stdfs::remove_all(e.path());
      std::optional<test::RenumberingMedium> medium;
      if (renumbering) medium.emplace(dir());
      const QString src = song();
      const Product made = make_product(src);
      ASSERT_EQ(reuse_product(src), made) << "a product is taken by its record";
      const std::string log_before = read(product_records::log_path(made.path));
      c.change(src, made.path, medium ? &*medium : nullptr);
      const FileStamp before = *file_stamp(made.path);

      std::optional<Product> got = reuse_product(src);
      const bool made_again = renumbering ? c.made_again_renumbered : c.made_again;
      EXPECT_EQ(got.has_value(), !made_again);
      if (!got) got = make_product(src);
      const std::string bytes = read(got->path);
      EXPECT_EQ(bytes, read(src)) << "what reaches a device is what the source makes";
      EXPECT_EQ(got->sha256, QString::fromStdString(hash::sha256_hex(bytes)));
      EXPECT_EQ(got->size, static_cast<int64_t>(bytes.size()));
      const std::optional<FileStamp> now = file_stamp(got->path);
      if (!made_again) {
        EXPECT_EQ(*now, before) << "a product taken as it is stays untouched";
      }

      // The record now speaks of the files as they are, so the next sync reads neither of them
      // and writes no record.
      const Json record = product_records::find(got->path).value_or(Json());
      EXPECT_EQ(record["product_sha256"], got->sha256.toStdString());
      EXPECT_EQ(record["product_stamp"]["inode"], now->inode);
      EXPECT_EQ(record["product_stamp"]["ctime_ns"], now->ctime_ns);
      EXPECT_EQ(record["product_stamp"]["mtime_ns"], now->mtime_ns);
      EXPECT_EQ(record["source_stamp"]["mtime_ns"], mtime_ns(src));
      const std::string log_now = read(product_records::log_path(got->path));
      EXPECT_EQ(reuse_product(src), got);
      EXPECT_EQ(read(product_records::log_path(got->path)), log_now);
      if (c.label == std::string("medium unplugged and plugged in again")) {
        EXPECT_EQ(log_now, log_before) << "a remount leaves the records as they were";
      }
    }
  }
}

// The record's fingerprint is what the sync verifies the copy by; a record whose stamps hold is
// believed without reading the product.
TEST_F(SyncPostprocessTest, ARecordWhoseStampsHoldIsBelievedWithoutReadingTheProduct) {
  const QString src = song();
  const Product made = make_product(src);
  Json j = product_records::find(made.path).value();
  j["product_sha256"] = std::string(64, '0');
  product_records::put(made.path, j);
  std::optional<Product> got = reuse_product(src);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sha256, QString(64, QLatin1Char('0')));
}

// The library's fingerprint of a source stands for it while the source keeps that stamp.
TEST_F(SyncPostprocessTest, TheLibrarysFingerprintOfASourceCountsOnlyWhileItsStampHolds) {
  const QString src = song();
  const Product made = make_product(src);
  // A record without the source's stamp: the source's digest must come from somewhere.
  Json without_stamp = product_records::find(made.path).value();
  without_stamp.erase("source_stamp");
  const FileStamp stamp = *file_stamp(src);
  const SourceFingerprint wrong{QString(64, QLatin1Char('f')), stamp};
  struct Case {
    const char* label;
    std::optional<SourceFingerprint> known;
    bool ready;
  };
  for (const Case& c :
       {Case{"no fingerprint: the source is read", std::nullopt, true},
        Case{"a fingerprint of the source as it is", SourceFingerprint{made.sha256, stamp}, true},
        Case{"a fingerprint that the stamp vouches for is believed", wrong, false},
        Case{"a fingerprint of another stamp is not used",
             SourceFingerprint{wrong.sha256, FileStamp{stamp.size, stamp.mtime_ns - 1, stamp.inode, stamp.ctime_ns}},
             true}}) {
    SCOPED_TRACE(c.label);
    product_records::put(made.path, without_stamp);
    EXPECT_EQ(postprocess_ready(src, std::nullopt, c.known), c.ready);
  }
}

// A product is the track's only when its record says it was made from the bytes the library holds
// for the track. Where stamps hold no inode and the change time is the modification time, a source
// rewritten in place with its size and time put back keeps the stamp its product's record states.
TEST_F(SyncPostprocessTest, AProductMadeFromOtherBytesThanTheLibrarysIsMadeAgain) {
  const QString src = song();
  const Product made = make_product(src);
  const SourceFingerprint library{QString::fromStdString(hash::sha256_hex(read(src))), *file_stamp(src)};
  // The record as it stood before the rewrite: the source's stamp as it is, the old bytes' digest.
  Json before = product_records::find(made.path).value();
  ASSERT_EQ(before["source_stamp"]["mtime_ns"], library.stamp.mtime_ns);
  before["source_sha256"] = std::string(64, 'e');
  product_records::put(made.path, before);

  EXPECT_FALSE(postprocess_ready(src, std::nullopt, library));
  EXPECT_FALSE(reuse_product(src, std::nullopt, library));
  // The library's digest of another stamp says nothing of the file as it is: the stamp decides.
  const FileStamp older{library.stamp.size, library.stamp.mtime_ns - 1, library.stamp.inode, library.stamp.ctime_ns};
  EXPECT_TRUE(postprocess_ready(src, std::nullopt, SourceFingerprint{library.sha256, older}));

  // A sync makes it again, and its record states the bytes the library holds.
  const Product again = make_product(src, {.known_source = library, .reuse_ready = true});
  EXPECT_EQ(again.path, made.path);
  EXPECT_EQ(product_records::find(again.path).value()["source_sha256"], library.sha256.toStdString());
  EXPECT_TRUE(reuse_product(src, std::nullopt, library));
}

TEST_F(SyncPostprocessTest, FolderOverrideIsUsedForPathAndReadiness) {
  const QString src = song("s.flac", AudioKind::FLAC);
  const QString other = at("products");
  const QString product = process_track(src, {.postprocess_dir = other});
  EXPECT_EQ(product, at("products/s-processed.flac"));
  EXPECT_TRUE(postprocess_ready(src, other));
  EXPECT_FALSE(postprocess_ready(src));
  EXPECT_FALSE(exists(outputs_dir(src)));
}

TEST_F(SyncPostprocessTest, FailureRemovesEveryProductFileAndNamesTheCheck) {
  LogCapture logs;
  const QString src = song();
  const QString product = process_track(src);  // an earlier product that the failed run replaces
  test::write_bytes(fs::to_path(product + QStringLiteral(".part")), "partial transfer");
  ProcessTrackOptions o;
  o.metadata = TrackMetadata{QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("b"), 1600};
  try {
    process_track(src, o);
    ADD_FAILURE() << "no error";
  } catch (const PostprocessGateError& e) {
    EXPECT_EQ(e.error_code(), QStringLiteral("invalid_output"));
    EXPECT_EQ(e.message(), QStringLiteral("时长校验失败: 输出 500ms vs 声明 1600ms（duration_mismatch）"));
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("invalid_output: ")));
  }
  // Only the record log and the lock file stay, and the log vouches for no product.
  EXPECT_EQ(product_folder(src), (QStringList{"records.jsonl", "records.lock"}));
  EXPECT_EQ(product_records::find(planned_output_path(src)), claim("Song.wav"));
  EXPECT_TRUE(exists(src));
  std::vector<LogRecord> errors = logs.of(LOGGER, ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            QStringLiteral("同步后处理失败: Song.wav -> Song-processed.wav code=invalid_output reason="
                           "时长校验失败: 输出 500ms vs 声明 1600ms（duration_mismatch）"));
}

TEST_F(SyncPostprocessTest, CancellationDuringTheCopyLeavesNothingBehind) {
  const QString src = song();
  const QString product = process_track(src);
  test::write_bytes(fs::to_path(product + QStringLiteral(".part")), "partial transfer");
  int calls = 0;
  // The runner asks once, the built-in processor before and after its copy: the third call
  // comes when the copy is complete in the product's place, before any record says so.
  ProcessTrackOptions o;
  o.check_cancelled = [&] {
    if (++calls == 3) {
      EXPECT_TRUE(exists(product));
      EXPECT_EQ(product_records::find(product), claim("Song.wav"));
      throw CancelledError();
    }
  };
  EXPECT_THROW(process_track(src, o), CancelledError);
  EXPECT_EQ(calls, 3);
  // Only the record log and the lock file stay, and the log vouches for no product.
  EXPECT_EQ(product_folder(src), (QStringList{"records.jsonl", "records.lock"}));
  EXPECT_EQ(product_records::find(planned_output_path(src)), claim("Song.wav"));
  EXPECT_FALSE(postprocess_ready(src));
}

// A custom processor whose behaviour the test gives.
class FakeProcessor : public AudioPostprocessor {
 public:
  explicit FakeProcessor(std::function<PostprocessResult(const PostprocessRequest&)> body) : body_(std::move(body)) {}
  int contract_version() const override { return 1; }
  QString name() const override { return QStringLiteral("custom"); }
  PostprocessResult process(const PostprocessRequest& r) override { return body_(r); }

 private:
  std::function<PostprocessResult(const PostprocessRequest&)> body_;
};

TEST_F(SyncPostprocessTest, FailingCustomProcessorFallsBackToTheBuiltInCopy) {
  const QString src = song("x.mp3", AudioKind::MP3);
  QString asked_output;
  FakeProcessor custom([&](const PostprocessRequest& r) {
    asked_output = r.output_path;
    test::write_bytes(fs::to_path(r.output_path), "garbage");
    PostprocessResult res;
    res.ok = true;
    res.output_path = r.output_path;
    return res;
  });
  const QString product = process_track(src, {.processor = &custom});
  EXPECT_EQ(asked_output, product);
  EXPECT_EQ(read(product), read(src));
  EXPECT_TRUE(postprocess_ready(src));
}

TEST_F(SyncPostprocessTest, ProductFolderThatCannotBeMadeIsAFileSystemError) {
  const QString src = song();
  test::write_bytes(fs::to_path(outputs_dir(src)), "a file where the folder belongs");
  EXPECT_THROW(process_track(src), stdfs::filesystem_error);
}

}  // namespace
}  // namespace corvalen::application

#include "application/sync/track_preparation.h"

#include "application/sync/product_records.h"
#include "application/sync/sync_postprocess.h"
#include "base/logging_setup.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "support/audio_fixtures.h"
#include "support/log_capture.h"
#include "support/waiting_work.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using domain::PreviewAction;
using domain::Track;
using test::AudioKind;
using test::LogCapture;

const QString LOGGER = QStringLiteral("corvalen.orchestrator");

class TrackPreparationTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  stdfs::path dir() const { return fs::to_path(tmp.path()); }
  QString at(const std::string& name) const { return fs::from_path(dir() / name); }
  TrackRow row_for(const std::string& name, const char* format) const {
    TrackRow r;
    r.id = 7;
    r.path = at(name);
    r.format = QString::fromUtf8(format);
    r.size = 123;
    r.sha256 = QStringLiteral("abc");
    r.title = QStringLiteral("歌");
    r.artist = QStringLiteral("人");
    r.album = QStringLiteral("集");
    r.track_number = 3;
    r.year = 2020;
    return r;
  }
  static QString sha(const QString& path) { return QString::fromStdString(hash::sha256_file(fs::to_path(path))); }
};

// Records the calls of the library write and of the converter.
struct Recorder {
  std::vector<std::tuple<int64_t, QString, std::optional<QString>>> writes;
  int conversions = 0;
  ConvertStatusWriter writer() {
    return [this](int64_t id, const QString& status, const std::optional<QString>& path) {
      writes.emplace_back(id, status, path);
    };
  }
  NcmConverter converter(conversion::ConversionResult result) {
    return [this, result](const QString&) {
      ++conversions;
      return result;
    };
  }
};

TEST_F(TrackPreparationTest, AnExistingConvertedProductIsTakenAsItIs) {
  LogCapture logs;
  test::write_bytes(dir() / "a.flac", "whatever");
  TrackRow row = row_for("a.ncm", ".ncm");
  row.converted_path = at("a.flac");
  Recorder rec;
  auto [path, reason] = ensure_converted(row, rec.writer(), rec.converter({}));
  EXPECT_EQ(path, at("a.flac"));
  EXPECT_EQ(reason, QString());
  EXPECT_EQ(rec.conversions, 0);
  EXPECT_TRUE(rec.writes.empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(TrackPreparationTest, ConversionOutcomeIsRecordedAndLogged) {
  LogCapture logs;
  TrackRow row = row_for("a.ncm", ".ncm");
  row.converted_path = at("gone.flac");
  Recorder rec;
  auto [path, reason] = ensure_converted(row, rec.writer(), rec.converter({row.path, at("a.flac"), true, {}}));
  EXPECT_EQ(path, at("a.flac"));
  EXPECT_EQ(reason, QString());
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0], std::make_tuple(int64_t(7), QStringLiteral("done"), std::optional<QString>(at("a.flac"))));
  std::vector<LogRecord> info = logs.of(LOGGER, INFO);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].message, QStringLiteral("同步前 NCM 转换中: ") + row.path);
  EXPECT_EQ(info[1].message, QStringLiteral("同步前 NCM 转换成功: a.ncm -> a.flac"));

  Recorder failed;
  const QString why = QStringLiteral("超时 60.0s");
  auto [none, text] = ensure_converted(row, failed.writer(), failed.converter({row.path, {}, false, why}));
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(text, why);
  ASSERT_EQ(failed.writes.size(), 1u);
  EXPECT_EQ(failed.writes[0], std::make_tuple(int64_t(7), QStringLiteral("failed"), std::optional<QString>()));
  std::vector<LogRecord> errors = logs.of(LOGGER, ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, QStringLiteral("同步前 NCM 转换失败: ") + row.path + QStringLiteral(" 原因: ") + why);
}

TEST_F(TrackPreparationTest, LibraryRowsAreReadAndConversionsRecordedThroughTheConnection) {
  auto conn = storage::connect(dir() / "library.db");
  storage::LibraryRepo repo(*conn);
  Track t;
  t.path = at("a.ncm");
  t.ext = QStringLiteral(".ncm");
  t.size = 9;
  t.sha256 = QStringLiteral("abc");
  t.title = QStringLiteral("歌");
  t.track_number = 4;
  t.year = 1999;
  t.duration_ms = 215000;
  repo.upsert_tracks(repo.add_source(QStringLiteral("local"), tmp.path()), {t});
  auto stored = [&] { return repo.tracks().at(0); };

  const TrackRow row = track_row_from(stored());
  EXPECT_EQ(row.path, at("a.ncm"));
  EXPECT_EQ(row.format, QStringLiteral(".ncm"));
  EXPECT_EQ(row.size, 9);
  EXPECT_EQ(row.sha256, QStringLiteral("abc"));
  EXPECT_EQ(row.title, QStringLiteral("歌"));
  EXPECT_EQ(row.track_number, 4);
  EXPECT_EQ(row.year, 1999);
  EXPECT_EQ(row.duration_ms, 215000);
  EXPECT_EQ(row.converted_path, QString());

  Recorder rec;
  ensure_converted(*conn, row, rec.converter({row.path, at("a.flac"), true, {}}));
  EXPECT_EQ(stored()["convert_status"].to_text(), QStringLiteral("done"));
  EXPECT_EQ(stored()["converted_path"].to_text(), at("a.flac"));
  EXPECT_EQ(track_row_from(stored()).converted_path, at("a.flac"));

  ensure_converted(*conn, row, rec.converter({row.path, {}, false, QStringLiteral("退出码 1")}));
  EXPECT_EQ(stored()["convert_status"].to_text(), QStringLiteral("failed"));
  EXPECT_TRUE(stored()["converted_path"].is_null());
}

TEST_F(TrackPreparationTest, RowToTrackUsesTheProductOnlyForNcmRows) {
  test::write_bytes(dir() / "a.FLAC", "converted bytes");
  const Track ncm = row_to_track(row_for("a.ncm", ".ncm"), at("a.FLAC"));
  EXPECT_EQ(ncm.path, at("a.FLAC"));
  EXPECT_EQ(ncm.size, 15);
  EXPECT_EQ(ncm.sha256, sha(at("a.FLAC")));
  EXPECT_EQ(ncm.ext, QStringLiteral(".flac"));
  EXPECT_EQ(ncm.title + ncm.artist + ncm.album, QStringLiteral("歌人集"));
  EXPECT_EQ(ncm.track_number, 3);
  EXPECT_EQ(ncm.year, 2020);

  const Track source = row_to_track(row_for("a.ncm", ".ncm"));
  EXPECT_EQ(source.path, at("a.ncm"));
  EXPECT_EQ(source.size, 123);
  EXPECT_EQ(source.sha256, QStringLiteral("abc"));
  EXPECT_EQ(source.ext, QStringLiteral(".ncm"));

  const Track mp3 = row_to_track(row_for("Song.MP3", ".mp3"), at("a.FLAC"));
  EXPECT_EQ(mp3.path, at("Song.MP3"));
  EXPECT_EQ(mp3.ext, QStringLiteral(".mp3"));
  EXPECT_EQ(mp3.duration_ms, 0);
}

TEST_F(TrackPreparationTest, AudioRowBecomesItsProductAndIsReusedNextTime) {
  test::write_audio(dir() / "Song.wav", AudioKind::WAV);
  const TrackRow row = row_for("Song.wav", ".wav");
  FailedItemSink sink;
  std::optional<Track> first = postprocess_row(row, sink);
  ASSERT_TRUE(first.has_value());
  const QString product = planned_output_path(row.path);
  EXPECT_EQ(first->path, product);
  EXPECT_EQ(first->size, static_cast<int64_t>(stdfs::file_size(fs::to_path(product))));
  EXPECT_EQ(first->sha256, sha(row.path));
  EXPECT_EQ(first->ext, QStringLiteral(".wav"));
  EXPECT_EQ(first->title, QStringLiteral("歌"));

  const FileStamp made = *file_stamp(product);
  std::optional<Track> again = postprocess_row(row, sink);
  EXPECT_EQ(again, first);
  EXPECT_EQ(file_stamp(product), made) << "the product was taken as it is";
  EXPECT_TRUE(sink.empty());
}

// A run says how many products it took as they were in one line, on one thread and on several
// (a line per product filled the log with every re-sync); a run that took none says nothing.
TEST_F(TrackPreparationTest, ReusedProductsAreCountedInOneLinePerRun) {
  for (const int count : {3, 40}) {
    SCOPED_TRACE(count);
    for (const auto& e : stdfs::directory_iterator(dir())) stdfs::remove_all(e.path());
    std::vector<TrackRow> rows;
    std::vector<size_t> indices;
    for (int i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string(i) + ".wav";
      test::write_audio(dir() / name, AudioKind::WAV);
      rows.push_back(row_for(name, ".wav"));
      indices.push_back(static_cast<size_t>(i));
    }
    const auto reuse_lines = [](const LogCapture& logs) {
      std::vector<QString> out;
      for (const LogRecord& r : logs.of(LOGGER, DEBUG))
        if (r.message.contains(QStringLiteral("复用"))) out.push_back(r.message);
      return out;
    };
    {
      LogCapture logs;
      postprocess_rows(rows, indices);
      EXPECT_TRUE(reuse_lines(logs).empty()) << "nothing was there to take";
    }
    test::write_audio(dir() / "new.wav", AudioKind::WAV);
    rows.push_back(row_for("new.wav", ".wav"));
    indices.push_back(rows.size() - 1);
    LogCapture logs;
    for (const PostprocessedRow& r : postprocess_rows(rows, indices)) EXPECT_TRUE(r.track.has_value());
    EXPECT_EQ(reuse_lines(logs), std::vector<QString>{QStringLiteral("复用有效后处理产物: %1 个").arg(count)});
  }
}

// The row's digest stands for the source while the file has the stamp the scan saw; with another
// stamp, or none, the source is read. The product's record names the digest that was used.
TEST_F(TrackPreparationTest, TheRowsDigestIsUsedWhileTheSourceKeepsItsStamp) {
  test::write_audio(dir() / "Song.wav", AudioKind::WAV);
  const QString real = sha(at("Song.wav"));
  const QString believed(64, QLatin1Char('e'));
  const FileStamp stamp = *file_stamp(at("Song.wav"));
  struct Case {
    const char* label;
    std::optional<FileStamp> row_stamp;
    QString recorded;
  };
  for (const Case& c : {Case{"the file's stamp: the row is believed", stamp, believed},
                        Case{"another stamp: the source is read",
                             FileStamp{stamp.size, stamp.mtime_ns + 1, stamp.inode, stamp.ctime_ns}, real},
                        Case{"no stamp (an older row): the source is read", std::nullopt, real}}) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(dir() / ".corvalen-postprocess");
    TrackRow row = row_for("Song.wav", ".wav");
    row.sha256 = believed;
    row.stamp = c.row_stamp;
    FailedItemSink sink;
    ASSERT_TRUE(postprocess_row(row, sink).has_value());
    const QString record =
        QString::fromStdString(dump_json(product_records::find(planned_output_path(row.path)).value_or(Json())));
    EXPECT_TRUE(record.contains(QStringLiteral("\"source_sha256\": \"") + c.recorded + QLatin1Char('"')))
        << record.toStdString();
  }
}

TEST_F(TrackPreparationTest, RowDurationReachesTheValidatorOnlyWhenKnown) {
  test::write_audio(dir() / "s.wav", AudioKind::WAV);  // 500 ms
  struct Case {
    std::optional<int64_t> duration;
    bool ok;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{0, true}, Case{1600, false}}) {
    SCOPED_TRACE(c.duration.value_or(-1));
    detail::cleanup_partial(planned_output_path(at("s.wav")));
    TrackRow row = row_for("s.wav", ".wav");
    row.duration_ms = c.duration;
    FailedItemSink sink;
    EXPECT_EQ(postprocess_row(row, sink).has_value(), c.ok);
    EXPECT_EQ(sink.size(), c.ok ? 0u : 1u);
  }
}

TEST_F(TrackPreparationTest, GateFailureBecomesAFailedItemAtTheRow) {
  test::write_bytes(dir() / "t.mp3", "plain text named like a song");
  const TrackRow row = row_for("t.mp3", ".mp3");
  FailedItemSink sink;
  EXPECT_EQ(postprocess_row(row, sink, 5), std::nullopt);
  EXPECT_EQ(postprocess_row(row, sink), std::nullopt);
  EXPECT_EQ(postprocess_row(row, sink), std::nullopt);
  ASSERT_EQ(sink.size(), 3u);
  EXPECT_EQ(sink[0].first, 5);
  EXPECT_EQ(sink[1].first, 1);
  EXPECT_EQ(sink[2].first, 2);
  domain::PreviewItem expected;
  expected.action = PreviewAction::FAILED;
  expected.track = row_to_track(row);
  expected.device_name = QStringLiteral("t.mp3");  // the line that shows it names the track
  expected.reason = QStringLiteral("音频后处理失败: 输出不是可播放音频（容器/流校验失败）（not_playable）");
  EXPECT_EQ(sink[0].second, expected);
}

TEST_F(TrackPreparationTest, AFileSystemFailureIsThatTracksFailedItem) {
  test::write_audio(dir() / "s.wav", AudioKind::WAV);
  test::write_bytes(fs::to_path(outputs_dir(at("s.wav"))), "a file where the product folder belongs");
  FailedItemSink sink;
  EXPECT_EQ(postprocess_row(row_for("s.wav", ".wav"), sink), std::nullopt);
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].second.action, PreviewAction::FAILED);
  EXPECT_EQ(sink[0].second.device_name, QStringLiteral("s.wav"));
  EXPECT_TRUE(sink[0].second.reason.startsWith(QStringLiteral("音频后处理失败: ")))
      << sink[0].second.reason.toStdString();
}

// A failure whose whole message says "cancelled" is a cancellation, whoever raised it (a processor,
// a check of a caller of its own): it passes up as it is and is no track's failed item. A message
// that only mentions a cancellation is an ordinary failure of the track.
TEST_F(TrackPreparationTest, AFailureThatSaysCancelledPassesUpUnchanged) {
  test::write_audio(dir() / "s.wav", AudioKind::WAV);
  const TrackRow row = row_for("s.wav", ".wav");
  for (const char* message : {"cancelled", "Canceled", " 已取消 ", "取消"}) {
    SCOPED_TRACE(message);
    FailedItemSink sink;
    const auto check = [message] { throw std::runtime_error(message); };
    try {
      postprocess_row(row, sink, 0, check);
      ADD_FAILURE() << "nothing passed up";
    } catch (const CancelledError&) {
      ADD_FAILURE() << "changed into another error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_TRUE(sink.empty());
  }
  FailedItemSink sink;
  const auto check = [] { throw std::runtime_error("cancelled due to disk full"); };
  EXPECT_EQ(postprocess_row(row, sink, 0, check), std::nullopt);
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].second.action, PreviewAction::FAILED);
  EXPECT_TRUE(sink[0].second.reason.startsWith(QStringLiteral("音频后处理失败: ")));
  EXPECT_TRUE(sink[0].second.reason.contains(QStringLiteral("cancelled due to disk full")))
      << sink[0].second.reason.toStdString();
}

// One product made on its own (the transfer's remake of a product whose bytes were found wrong,
// or a single product) is made under the product's lock: while another run holds it, nothing is
// made and the wait is told, and the product is made once the lock is free.
TEST_F(TrackPreparationTest, OneProductIsMadeOnlyUnderItsOwnLock) {
  using MakeOne = std::function<void(const TrackRow&, const WaitNotice&)>;
  struct Case {
    const char* label;
    MakeOne make;
  };
  const Case cases[] = {{"remake of a product found wrong",
                         [](const TrackRow& row, const WaitNotice& on_wait) {
                           const Track stale{.path = planned_output_path(row.path),
                                             .sha256 = QString(64, QLatin1Char('a'))};
                           EXPECT_TRUE(remake_product_track({row}, stale, {}, on_wait));
                         }},
                        {"one product", [](const TrackRow& row, const WaitNotice& on_wait) {
                           process_track(row.path, ProcessTrackOptions{.on_wait = on_wait});
                         }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = std::string(c.label).substr(0, 3) + ".wav";
    test::write_audio(dir() / name, AudioKind::WAV);
    const TrackRow row = row_for(name, ".wav");
    const QString product = planned_output_path(row.path);
    stdfs::create_directories(fs::to_path(product).parent_path());
    std::optional<product_records::ProductLock> other(std::in_place, product);
    test::WaitingWork making([&](const test::WaitingWork::Notice& on_wait) { c.make(row, on_wait); });
    EXPECT_TRUE(making.waits()) << "made while another run held the product's lock";
    EXPECT_FALSE(stdfs::exists(fs::to_path(product)));
    other.reset();
    EXPECT_EQ(making.finish().size(), 1);
    EXPECT_EQ(sha(product), sha(row.path));
  }
}

// Many rows are shared out among threads: each row still gets its own product (or its failure at
// its own row index), in row order, and rows that name one product (the same file twice, names
// that differ in case only) all end with that product intact.
TEST_F(TrackPreparationTest, ManyRowsGiveTheResultsOfOneRowAtATime) {
  std::vector<TrackRow> rows;
  for (int i = 0; i < 80; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 10) {
      case 1:  // two files whose products share one path
        test::write_audio(dir() / ("s" + n + ".WAV"), AudioKind::WAV, {}, 0.5);
        test::write_audio(dir() / ("s" + n + ".wav"), AudioKind::WAV, {}, 0.7);
        rows.push_back(row_for("s" + n + ".WAV", ".wav"));
        rows.push_back(row_for("s" + n + ".wav", ".wav"));
        break;
      case 2: rows.push_back(rows.back()); break;  // the same file twice
      case 3:
        test::write_bytes(dir() / ("bad" + n + ".wav"), "plain text named like a song");
        rows.push_back(row_for("bad" + n + ".wav", ".wav"));
        break;
      default:
        test::write_audio(dir() / ("s" + n + ".wav"), AudioKind::WAV);
        rows.push_back(row_for("s" + n + ".wav", ".wav"));
    }
  }
  std::vector<size_t> indices;
  for (size_t i = 0; i < rows.size(); ++i)
    if (i % 9 != 8) indices.push_back(i);  // not every row: the results follow the indices
  const std::vector<PostprocessedRow> made = postprocess_rows(rows, indices);
  ASSERT_EQ(made.size(), indices.size());
  for (size_t k = 0; k < indices.size(); ++k) {
    const TrackRow& row = rows[indices[k]];
    SCOPED_TRACE(row.path.toStdString());
    if (fs::file_name_of(row.path).startsWith(QStringLiteral("bad"))) {
      EXPECT_FALSE(made[k].track.has_value());
      ASSERT_EQ(made[k].failed.size(), 1u);
      EXPECT_EQ(made[k].failed[0].first, static_cast<int>(indices[k]));
      continue;
    }
    ASSERT_TRUE(made[k].track.has_value());
    EXPECT_TRUE(made[k].failed.empty());
    EXPECT_EQ(made[k].track->path, planned_output_path(row.path));
    // The product holds the bytes of one of the sources that name it.
    const QString product_sha = sha(made[k].track->path);
    bool of_a_source = false;
    for (const TrackRow& other : rows)
      of_a_source =
          of_a_source || (planned_output_path(other.path) == made[k].track->path && sha(other.path) == product_sha);
    EXPECT_TRUE(of_a_source);
  }
}

// The stamps of the files a run left in a products folder, by name: a run that makes nothing there
// leaves them as they were.
std::map<QString, std::optional<FileStamp>> products_in(const stdfs::path& folder) {
  std::map<QString, std::optional<FileStamp>> out;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    const QString name = fs::from_path(e.path().filename());
    if (name.contains(QStringLiteral("-processed"))) out[name] = file_stamp(fs::from_path(e.path()));
  }
  return out;
}

// A music folder that is also reached through a link (or scanned twice, by two paths): a playlist
// that holds its songs by both paths makes each product once, every row gets it, and the next run
// makes nothing.
TEST_F(TrackPreparationTest, OneFileReachedByTwoPathsIsMadeOnce) {
  stdfs::create_directories(dir() / "music");
  stdfs::create_directory_symlink("music", dir() / "link");
  std::vector<TrackRow> rows;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "s" + std::to_string(i) + ".wav";
    test::write_audio(dir() / "music" / name, AudioKind::WAV, {}, 0.3 + 0.01 * i);
    for (const char* by : {"music/", "link/"}) rows.push_back(row_for(by + name, ".wav"));
  }
  std::vector<size_t> indices(rows.size());
  std::iota(indices.begin(), indices.end(), size_t(0));
  std::map<QString, std::optional<FileStamp>> made;
  for (const char* run : {"first run", "next run"}) {
    SCOPED_TRACE(run);
    const std::vector<PostprocessedRow> out = postprocess_rows(rows, indices);
    for (size_t k = 0; k < rows.size(); ++k) {
      SCOPED_TRACE(rows[k].path.toStdString());
      ASSERT_TRUE(out[k].track.has_value()) << out[k].failed.front().second.reason.toStdString();
      EXPECT_EQ(out[k].track->path, planned_output_path(rows[k].path));
      EXPECT_EQ(out[k].track->sha256, sha(rows[k].path));
      EXPECT_EQ(sha(out[k].track->path), sha(rows[k].path));
    }
    const std::map<QString, std::optional<FileStamp>> now = products_in(dir() / "music" / ".corvalen-postprocess");
    EXPECT_EQ(now.size(), 40u);
    if (!made.empty()) {
      EXPECT_EQ(now, made) << "made again";
    }
    made = now;
  }
}

// Music folders whose products folder is one folder through links, with songs of one name: each
// song keeps a product of its own (under a numbered name beside the first), the products settle
// (the next run makes nothing, also while the records name the files alone, as the version
// before wrote them), and a product's record leads a restore to the file it was made from.
TEST_F(TrackPreparationTest, SongsOfOneNameInFoldersSharingTheirProductsFolderKeepProductsOfTheirOwn) {
  const stdfs::path shared = dir() / "a" / ".corvalen-postprocess";
  stdfs::create_directories(shared);
  std::vector<TrackRow> rows;
  for (const char* folder : {"a", "b", "c"}) {
    stdfs::create_directories(dir() / folder);
    if (std::string(folder) != "a") stdfs::create_directory_symlink(shared, dir() / folder / ".corvalen-postprocess");
    for (int i = 0; i < 12; ++i) {
      const std::string name = i == 0 ? "Song.wav" : std::string(folder) + std::to_string(i) + ".wav";
      test::write_audio(dir() / folder / name, AudioKind::WAV, {}, 0.3 + 0.01 * i + 0.2 * (folder[0] - 'a'));
      rows.push_back(row_for(std::string(folder) + "/" + name, ".wav"));
    }
  }
  std::vector<size_t> indices(rows.size());
  std::iota(indices.begin(), indices.end(), size_t(0));
  std::map<QString, std::optional<FileStamp>> made;
  for (const char* run : {"first run", "next run", "records that name the files alone"}) {
    SCOPED_TRACE(run);
    if (std::string(run) == "records that name the files alone") {
      for (const auto& [name, _] : made) {
        const QString product = fs::from_path(shared / fs::to_path(name));
        Json record = product_records::find(product).value();
        ASSERT_EQ(record.erase("source_folder"), 1u);
        product_records::put(product, record);
      }
    }
    const std::vector<PostprocessedRow> out = postprocess_rows(rows, indices);
    QSet<QString> products;
    for (size_t k = 0; k < rows.size(); ++k) {
      SCOPED_TRACE(rows[k].path.toStdString());
      ASSERT_TRUE(out[k].track.has_value()) << out[k].failed.front().second.reason.toStdString();
      EXPECT_EQ(sha(out[k].track->path), sha(rows[k].path)) << "another file's product";
      EXPECT_EQ(out[k].track->path, planned_output_path(rows[k].path));
      products.insert(fs::file_name_of(out[k].track->path));
    }
    EXPECT_EQ(products.size(), rows.size());
    const std::map<QString, std::optional<FileStamp>> now = products_in(shared);
    EXPECT_EQ(now.size(), rows.size());
    if (!made.empty()) {
      EXPECT_EQ(now, made) << "made again";
    }
    made = now;
  }
  EXPECT_EQ(fs::file_name_of(planned_output_path(at("c/Song.wav"))), QStringLiteral("Song-processed-3.wav"));
  for (const char* folder : {"a", "b", "c"}) {
    const QString source = at(std::string(folder) + "/Song.wav");
    const QString product = planned_output_path(source);
    EXPECT_EQ(recorded_source(product), source) << folder;
    // The same product through another folder's link still leads to its own file.
    EXPECT_EQ(recorded_source(fs::join(at("b/.corvalen-postprocess"), fs::file_name_of(product))), source) << folder;
  }
}

// A cancellation is seen before each product, also when every product is ready (nothing is made,
// so nothing else asks): the run stops instead of going through all of them.
TEST_F(TrackPreparationTest, CancellationIsSeenBeforeEachProduct) {
  for (const int count : {5, 40}) {  // on the calling thread, and shared out among threads
    SCOPED_TRACE(count);
    std::vector<TrackRow> rows;
    for (int i = 0; i < count; ++i) {
      const std::string name = "c" + std::to_string(count) + "-" + std::to_string(i) + ".wav";
      test::write_audio(dir() / name, AudioKind::WAV);
      rows.push_back(row_for(name, ".wav"));
    }
    std::vector<size_t> indices(rows.size());
    std::iota(indices.begin(), indices.end(), size_t(0));
    postprocess_rows(rows, indices);  // every product ready
    std::atomic<int> asked{0};
    const auto cancelled_after_the_first = [&] {
      if (++asked > 1) throw CancelledError();
    };
    EXPECT_THROW(postprocess_rows(rows, indices, cancelled_after_the_first), CancelledError);
    EXPECT_LT(asked.load(), count) << "asked for every product: the run went on";
  }
}

// A preparation locks its products folder before it looks inside: while another run makes one
// product there, it makes none of its own, says so in one line, and goes on once the other is
// done.
TEST_F(TrackPreparationTest, APreparationWaitsForAnotherRunInItsProductsFolder) {
  std::vector<TrackRow> rows;
  for (const char* name : {"w1.wav", "w2.wav", "w3.wav"}) {
    test::write_audio(dir() / name, AudioKind::WAV);
    rows.push_back(row_for(name, ".wav"));
  }
  const QString last = planned_output_path(rows.back().path);
  stdfs::create_directories(fs::to_path(last).parent_path());
  std::optional<product_records::ProductLock> other(std::in_place, last);
  test::WaitingWork making([&](const test::WaitingWork::Notice& on_wait) {
    const std::vector<PostprocessedRow> out = postprocess_rows(rows, {0, 1, 2}, {}, on_wait);
    for (const PostprocessedRow& r : out) EXPECT_TRUE(r.track.has_value());
  });
  EXPECT_TRUE(making.waits());
  for (const TrackRow& row : rows) EXPECT_FALSE(stdfs::exists(fs::to_path(planned_output_path(row.path))));
  other.reset();
  EXPECT_EQ(making.finish(), QStringList{product_records::waiting_line(outputs_dir(rows.front().path))});
  for (const TrackRow& row : rows) EXPECT_EQ(sha(planned_output_path(row.path)), sha(row.path));
}

}  // namespace
}  // namespace corvalen::application

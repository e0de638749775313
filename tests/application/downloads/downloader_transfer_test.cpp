// The verified transfer of one track on a loopback audio server: content checks, resuming a part
// file, the retry policy with its waits, the size cap, refused addresses, a full disk, TLS, and
// the tags of the finished file.
#include "application/downloads/downloader.h"

#include "providers/audio_file.h"
#include "support/audio_cdn.h"
#include "support/audio_fixtures.h"
#include "support/immutable_file.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"
#include "support/small_tmpfs.h"
#include "support/stub_provider.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::providers::platform;
using domain::DownloadCode;
using test::AudioCdn;
using test::StandInAnswer;
namespace stdfs = std::filesystem;

namespace {

// The artist and title give the file names that part() and target() spell out as "A - T", so a
// change here has to be made there too. The same three texts are the tags the tag test expects.
const TrackMeta TRACK{.id = QStringLiteral("7"),
                      .title = QStringLiteral("T"),
                      .artist = QStringLiteral("A"),
                      .album = QStringLiteral("AL")};

std::string read(const stdfs::path& p) { return fs::read_file(p); }

// The finished file carries the tags around the audio that arrived.
bool holds_audio(const stdfs::path& file, const std::string& audio) {
  // A plain search for the bytes, since tags before or after the audio would make an exact
  // comparison fail. A missing file gives false before read is reached.
  return stdfs::exists(file) && read(file).find(audio) != std::string::npos;
}

// Gives each test a fresh folder, loopback audio server, stub provider and recorder of waits. A
// test calls either _transfer, which makes one attempt on a part file, or _transfer_with_policy,
// which adds the retries, the fresh address and the final name.
class TransferScene : public ::testing::Test {
 protected:
  // Stays above dest, whose initialiser asks it for the root folder.
  test::TempAppData app;
  test::LogCapture log{QStringLiteral("corvalen.download")};
  // Stands in for real sleeping: the waits are recorded, so a test can check that there were none.
  test::RecordedSleeps sleeps;
  AudioCdn cdn;
  stdfs::path dest = app.root() / "dl";
  std::shared_ptr<test::StubProvider> provider = std::make_shared<test::StubProvider>();

  // The folder must exist up front, because several tests write a part file into it before any
  // downloader is made.
  TransferScene() { stdfs::create_directories(dest); }

  // Fills in only the sleep and the provider a test left unset, but wraps every fetch, given or
  // not, so that the loopback audio server may be reached. It passes on dest as it stands at the
  // call, so a test that moves dest must do so first.
  std::unique_ptr<TrackDownloader> make(TrackDownloaderOptions o = {}) {
    if (!o.sleep) o.sleep = sleeps.fn();
    if (!o.provider) o.provider = provider;
    o.fetch = test::trusting_loopback(std::move(o.fetch));
    return std::make_unique<TrackDownloader>(QStringLiteral("http://127.0.0.1:9"), std::nullopt, dest, o);
  }
  PlaybackSource source(const std::string& path, const QString& ext = QStringLiteral("mp3")) {
    return test::source_at(cdn.url(path), ext);
  }
  // Worked out from dest at each call, and fixed to the mp3 extension even where a test ends with
  // another one.
  stdfs::path part() const { return dest / "A - T.mp3.part"; }
  stdfs::path target() const { return dest / "A - T.mp3"; }
};

using DownloaderTransfer = TransferScene;

}  // namespace

TEST_F(DownloaderTransfer, TheAnswerMustBeAudio) {
  const std::string mp3 = test::generated_mp3(3000);
  struct Case {
    const char* ctype;
    std::string body;
    DownloadCode code;
    // For a refused type it holds the header in lower case; for a body that is not audio, its
    // first eight bytes in hex, or fewer if fewer came.
    QString detail;
  };
  // The declared type is judged before the bytes: real MP3 data under text/plain is refused, while
  // application/octet-stream passes because its head is audio. A two-byte sync or "ftyp" at offset
  // 4 is enough of a head, whatever follows.
  const Case cases[] = {
      {"audio/mpeg", mp3, DownloadCode::OK, {}},
      {"application/octet-stream", mp3, DownloadCode::OK, {}},
      {"text/plain", mp3, DownloadCode::HTML_RESPONSE, QStringLiteral("Content-Type=text/plain")},
      {"Text/HTML; charset=UTF-8", mp3, DownloadCode::HTML_RESPONSE,
       QStringLiteral("Content-Type=text/html; charset=utf-8")},
      {"application/json", mp3, DownloadCode::HTML_RESPONSE, QStringLiteral("Content-Type=application/json")},
      {"audio/mpeg", "\xFF", DownloadCode::UNKNOWN, QStringLiteral("文件头不是音频: ff")},  // a sync needs two bytes
      {"audio/mpeg", std::string("\xFF\xFB") + std::string(20, 'x'), DownloadCode::OK, {}},
      {"audio/mpeg", "abcdftypM4A " + std::string(20, 'x'), DownloadCode::OK, {}},
      {"audio/mpeg", "<html><body>quota</body></html>", DownloadCode::UNKNOWN,
       QStringLiteral("文件头不是音频: 3c68746d6c3e3c62")},
      {"audio/mpeg", "", DownloadCode::EMPTY_BODY, QStringLiteral("0 bytes")},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = "/c" + std::to_string(++i);
    cdn.serve(path, c.body, {}, c.ctype);
    // A row that ends in OK leaves its part behind, and the next transfer would try to resume from
    // it.
    stdfs::remove(part());
    const Transfer t = make()->_transfer(source(path), part());
    EXPECT_EQ(t.code, c.code) << c.ctype << " " << i;
    EXPECT_EQ(t.detail, c.detail) << i;
    EXPECT_EQ(t.ok, c.code == DownloadCode::OK) << i;
    // The status stays 200 in the failing rows too: the answer is refused for its type or body,
    // not for its status.
    EXPECT_EQ(t.status, 200) << i;
    if (c.code == DownloadCode::OK) {
      EXPECT_TRUE(read(part()) == c.body) << i;
    }
    if (c.code == DownloadCode::HTML_RESPONSE) {
      EXPECT_FALSE(stdfs::exists(part())) << i;
    }
  }
  // A page answered for a resumed part leaves the part as it was.
  test::write_bytes(part(), mp3.substr(0, 1000));
  cdn.serve("/page", mp3, {}, "text/html");
  EXPECT_EQ(make()->_transfer(source("/page"), part()).code, DownloadCode::HTML_RESPONSE);
  EXPECT_TRUE(read(part()) == mp3.substr(0, 1000));
}

TEST_F(DownloaderTransfer, ResumesOnlyWhereThePartEnds) {
  const std::string whole = test::generated_mp3(5000);
  cdn.serve("/a.mp3", whole);
  test::write_bytes(part(), whole.substr(0, 1000));
  const Transfer t = make()->_transfer(source("/a.mp3"), part());
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.status, 206);
  // The part holds bytes 0 to 999, so its size, 1000, is the offset of the first missing byte.
  EXPECT_EQ(cdn.requests("/a.mp3").back().headers.get("Range"), "bytes=1000-");
  // Equal hashes show that no byte was lost or doubled where the two pieces meet, and a failure
  // prints two short strings instead of the whole body.
  EXPECT_EQ(hash::sha256_hex(read(part())), hash::sha256_hex(whole));

  // A server that ignores the range: the whole body, written from the start.
  cdn.server.set("/whole", StandInAnswer::text(whole, 200, "audio/mpeg"));
  // The filler does not occur at the start of the real file, so a byte kept from the old part
  // would show in the comparison.
  test::write_bytes(part(), std::string(1000, 'z'));
  EXPECT_TRUE(make()->_transfer(source("/whole"), part()).ok);
  EXPECT_TRUE(read(part()) == whole);

  // A part of the file that starts elsewhere is not appended: the next attempt starts over.
  cdn.server.handle("/shifted", [&](const test::RecordedRequest& r) {
    // Asked for offset 1000, this server sends from 500. Appending that would give 1000 + 4500 =
    // 5500 bytes with 500 of them doubled. Without a Range header it sends the whole file.
    if (!r.headers.contains("Range")) return StandInAnswer::text(whole, 200, "audio/mpeg");
    StandInAnswer a = StandInAnswer::text(whole.substr(500), 206, "audio/mpeg");
    a.headers.add("Content-Range", "bytes 500-4999/5000");
    return a;
  });
  test::write_bytes(part(), whole.substr(0, 1000));
  const Transfer shifted = make()->_transfer(source("/shifted"), part());
  EXPECT_EQ(shifted.code, DownloadCode::TRUNCATED);
  EXPECT_FALSE(stdfs::exists(part()));
  // The part is gone, so this request carries no Range and gets the complete answer.
  EXPECT_TRUE(make()->_transfer(source("/shifted"), part()).ok);
  EXPECT_TRUE(read(part()) == whole);

  // A clean end before the whole file: the part keeps what came, the next request resumes there.
  cdn.server.push("/short", [&] {
    // The header promises 4000 bytes from offset 1000 but the body has 3999, so the part ends at
    // 4999 of 5000. Only the total in Content-Range reveals the missing byte. This queued answer
    // goes out first; the handler below serves the request after it.
    StandInAnswer a = StandInAnswer::text(whole.substr(1000, 3999), 206, "audio/mpeg");
    a.headers.add("Content-Range", "bytes 1000-4999/5000");
    return a;
  }());
  cdn.server.handle("/short",
                    [&](const test::RecordedRequest& r) { return StandInAnswer::ranged(whole, r, "audio/mpeg"); });
  test::write_bytes(part(), whole.substr(0, 1000));
  const Transfer cut = make()->_transfer(source("/short"), part());
  EXPECT_EQ(cut.code, DownloadCode::TRUNCATED);
  EXPECT_EQ(cut.detail, QStringLiteral("4999/5000 bytes"));
  EXPECT_TRUE(make()->_transfer(source("/short"), part()).ok);
  // The part was kept at 4999 bytes, so only the last byte is asked for.
  EXPECT_EQ(cdn.requests("/short").back().headers.get("Range"), "bytes=4999-");
  EXPECT_TRUE(read(part()) == whole);
}

TEST_F(DownloaderTransfer, AResumedFileIsJudgedAsAWhole) {
  // The head of a part left by some other program is checked before the file takes its name.
  const std::string whole = "<html>" + test::generated_mp3(4000);
  cdn.serve("/a.mp3", whole);
  test::write_bytes(part(), whole.substr(0, 1000));
  const Transfer t = make()->_transfer(source("/a.mp3"), part());
  // The resumed bytes are all correct and complete, yet the first eight bytes of the file are
  // "<html>" and the start of the MP3, so the file is refused.
  EXPECT_EQ(t.code, DownloadCode::UNKNOWN);
  EXPECT_EQ(t.detail, QStringLiteral("文件头不是音频: 3c68746d6c3efffb"));
  // Removed, since a later resume would keep the same wrong head and fail again.
  EXPECT_FALSE(stdfs::exists(part()));
}

TEST_F(DownloaderTransfer, ABodyWithoutLengthIsTakenAsItComes) {
  const std::string whole = test::generated_mp3(2000);
  StandInAnswer a = StandInAnswer::text(whole, 200, "audio/mpeg");
  // With no declared length there is nothing to compare the received size with, so the end of the
  // body counts as the end of the file and not as a cut.
  a.content_length = false;
  cdn.server.set("/stream", a);
  EXPECT_TRUE(make()->_transfer(source("/stream"), part()).ok);
  EXPECT_TRUE(read(part()) == whole);
}

// Each row: how the server answers the n-th request, then what the policy waited, what it ended
// in and how often it asked the server and the provider.
TEST_F(DownloaderTransfer, RetryPolicy) {
  const std::string whole = test::generated_mp3(3000);
  // An answer with an empty body and the given status, with a Retry-After header only if one is
  // passed.
  const auto status = [](int s, const char* retry_after = nullptr) {
    StandInAnswer a = StandInAnswer::text("", s);
    if (retry_after) a.headers.add("Retry-After", retry_after);
    return a;
  };
  StandInAnswer silent;
  // The server takes the request and never answers, so the attempt ends by the time-out set below.
  silent.silent = true;
  struct Case {
    const char* name;
    // The count n starts at 1 and runs on over all requests of the row, including those made after
    // a fresh address was fetched.
    std::function<std::optional<StandInAnswer>(int n)> answer;  // absent: the audio
    std::vector<double> waits;
    const char* code;  // "OK" for a download
    // Stays 0 for a finished download as well as for a time-out, where no answer came.
    int status;
    int requests;
    int resolves;
    // The run of 429 answers the downloader still remembers at the end: three in a row leave 3,
    // while a success after one 429 leaves 0.
    int streak;
  };
  // A failure is tried three times, so there are at most two waits, and none after the last try.
  // Retry-After replaces the usual first wait of 2 s: 7 gives 7, 86400 is held to 60, and a date
  // falls back to 2. A 403 or 410 fetches one fresh address without waiting; a second 403 ends the
  // download. That fresh address has tries of its own: two time-outs and a 410 are followed by a
  // fourth request, which succeeds.
  const Case cases[] = {
      {"429 thrice", [&](int) { return status(429); }, {2.0, 5.0}, "RATE_LIMITED", 429, 3, 0, 3},
      {"Retry-After 7",
       [&](int n) { return n == 1 ? std::optional(status(429, "7")) : std::nullopt; },
       {7.0},
       "OK",
       0,
       2,
       0,
       0},
      {"Retry-After a date",
       [&](int n) { return n == 1 ? std::optional(status(429, "Wed, 21 Oct 2015 07:28:00 GMT")) : std::nullopt; },
       {2.0},
       "OK",
       0,
       2,
       0,
       0},
      {"Retry-After a day",
       [&](int n) { return n == 1 ? std::optional(status(429, "86400")) : std::nullopt; },
       {60.0},
       "OK",
       0,
       2,
       0,
       0},
      {"503 thrice", [&](int) { return status(503); }, {1.0, 2.0}, "HTTP_ERROR", 503, 3, 0, 0},
      {"time-out thrice", [&](int) { return silent; }, {0.5, 1.0}, "TIMEOUT", 0, 3, 0, 0},
      {"403 twice",
       [&](int n) { return n <= 2 ? std::optional(status(403)) : std::nullopt; },
       {},
       "URL_EXPIRED",
       403,
       2,
       1,
       0},
      {"two time-outs, then 410",
       [&](int n) { return n <= 2   ? std::optional(silent)
                           : n == 3 ? std::optional(status(410))
                                    : std::nullopt; },
       {0.5, 1.0},
       "OK",
       0,
       4,
       1,
       0},
      {"404", [&](int) { return status(404); }, {}, "HTTP_ERROR", 404, 1, 0, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A path of its own per row, because the requests are counted by path.
    const std::string path = "/p" + std::to_string(++i) + ".mp3";
    cdn.serve(path, whole, [&](StandInAnswer& a, const test::RecordedRequest&, int n) {
      if (std::optional<StandInAnswer> other = c.answer(n)) a = *other;
    });
    // The fresh address is the same path again, so the requests before and after it are counted
    // together.
    provider->on_playback = [&](const QString&, const std::optional<QString>&) { return std::optional(source(path)); };
    // The provider is shared by all rows, so its counter has to start again.
    provider->playback_calls = 0;
    // A recorder per row; the one in the fixture would add up the waits of earlier rows.
    test::RecordedSleeps waits;
    TrackDownloaderOptions o;
    // Seconds; it keeps the rows with a silent server short.
    o.timeout = 0.3;
    o.sleep = waits.fn();
    // Held in a variable because the streak belongs to this downloader and is read after the
    // transfer.
    auto d = make(o);
    const TrackDownload r = d->_transfer_with_policy(TRACK, source(path));
    EXPECT_EQ(r.code, QString::fromLatin1(c.code)) << c.name;
    EXPECT_EQ(r.http_status, c.status) << c.name;
    EXPECT_EQ(waits.values(), c.waits) << c.name;
    EXPECT_EQ(static_cast<int>(cdn.requests(path).size()), c.requests) << c.name;
    EXPECT_EQ(provider->playback_calls, c.resolves) << c.name;
    EXPECT_EQ(d->rate_streak(), c.streak) << c.name;
    if (r.ok) {
      EXPECT_TRUE(holds_audio(target(), whole)) << c.name;
      EXPECT_EQ(r.path, fs::from_path(target()));
      // Every row downloads the same track to the same name, so a file left here could make a
      // later row's check pass.
      stdfs::remove(target());
    }
    EXPECT_FALSE(stdfs::exists(part())) << c.name;  // kept only after a cut
  }
}

TEST_F(DownloaderTransfer, ACutBodyIsResumedAndKeptAfterTheLastTry) {
  const std::string whole = test::generated_mp3(3000);
  // Each answer breaks off after 700 bytes of its body, resumed or not, so the part grows to 700,
  // 1400 and 2100.
  cdn.serve("/cut.mp3", whole, [](StandInAnswer& a, const test::RecordedRequest&, int) { a.close_after = 700; });
  const TrackDownload r = make()->_transfer_with_policy(TRACK, source("/cut.mp3"));
  EXPECT_EQ(r.code, QStringLiteral("TRUNCATED"));
  EXPECT_TRUE(r.detail.startsWith(QStringLiteral("连接提前断开（"))) << r.detail.toStdString();
  // A cut connection is tried again at once, without a wait.
  EXPECT_TRUE(sleeps.values().empty());
  const auto requests = cdn.requests("/cut.mp3");
  // Must stop the test on failure, as the lines below index the three requests.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].headers.contains("Range"));
  EXPECT_EQ(requests[1].headers.get("Range"), "bytes=700-");
  EXPECT_EQ(requests[2].headers.get("Range"), "bytes=1400-");
  // The part survives the last failed try, so a later download can go on from byte 2100.
  EXPECT_TRUE(read(part()) == whole.substr(0, 2100));
}

TEST_F(DownloaderTransfer, AFreshAddressWithAnotherExtension) {
  // The first four bytes are replaced, not added to, so the length stays the same and the head
  // reads as FLAC.
  const std::string flac = "fLaC" + test::generated_mp3(3000).substr(4);
  cdn.server.set("/old.mp3", StandInAnswer::text("", 403));
  cdn.serve("/new.flac", flac, {}, "audio/flac");
  provider->on_playback = [&](const QString&, const std::optional<QString>&) {
    return std::optional(source("/new.flac", QStringLiteral("flac")));
  };
  test::write_bytes(part(), test::generated_mp3(500));  // left by an earlier batch
  const TrackDownload r = make()->_transfer_with_policy(TRACK, source("/old.mp3"));
  ASSERT_TRUE(r.ok) << r.reason.toStdString();
  EXPECT_EQ(r.path, fs::from_path(dest / "A - T.flac"));
  // The search leaves out the first 100 bytes, so it does not depend on how the head of the file
  // looks after tagging.
  EXPECT_TRUE(holds_audio(dest / "A - T.flac", flac.substr(100)));
  EXPECT_FALSE(stdfs::exists(part()));
  // The new address starts from byte 0. Resuming from the 500 MP3 bytes would have joined two
  // different files.
  EXPECT_FALSE(cdn.requests("/new.flac").front().headers.contains("Range"));
}

TEST_F(DownloaderTransfer, SizeCapOnDeclaredAndArrivingLength) {
  const std::string big = test::generated_mp3(20000);
  cdn.serve("/declared.mp3", big);
  StandInAnswer chunked = StandInAnswer::text(big, 200, "audio/mpeg");
  // A chunked body declares no length, so the cap can only act while it arrives: two chunks make
  // 8192 bytes, the third makes 12288 and passes 10000.
  chunked.chunked = true;
  chunked.chunk_bytes = 4096;
  cdn.server.set("/arriving.mp3", chunked);
  TrackDownloaderOptions o;
  o.max_bytes = 10000;
  for (const char* path : {"/declared.mp3", "/arriving.mp3"}) {
    const TrackDownload r = make(o)->_transfer_with_policy(TRACK, source(path));
    EXPECT_EQ(r.code, QStringLiteral("HTTP_ERROR")) << path;
    EXPECT_EQ(r.detail, QStringLiteral("文件超过大小上限")) << path;
    // One request: a file over the cap is not tried again.
    EXPECT_EQ(cdn.requests(path).size(), 1u) << path;
    EXPECT_FALSE(stdfs::exists(part())) << path;
  }
}

TEST_F(DownloaderTransfer, OnlyHttpAddressesAreFetched) {
  // The file exists and holds real audio, so a refusal below cannot come from a missing or
  // unsuitable file.
  test::write_bytes(app.root() / "secret.mp3", test::generated_mp3(1000));
  const std::string local = "file://" + (app.root() / "secret.mp3").string();
  cdn.server.set("/hop.mp3", StandInAnswer::redirect(302, local));
  // The local address is given once directly and once as the target of a redirect, which the first
  // check of the address alone would not see.
  for (const PlaybackSource& s : {test::source_at(local), source("/hop.mp3")}) {
    const TrackDownload r = make()->_transfer_with_policy(TRACK, s);
    EXPECT_EQ(r.code, QStringLiteral("HTTP_ERROR")) << s.url.toStdString();
    EXPECT_FALSE(stdfs::exists(target()));
    EXPECT_FALSE(stdfs::exists(part()));
  }
  // The redirect itself was fetched, once; its refused target led to no second try.
  EXPECT_EQ(cdn.requests("/hop.mp3").size(), 1u);
}

// A play address and each of its redirects must lead to a public address, judged after the name
// lookup; the API server that hands the addresses out is the one local server allowed.
TEST_F(DownloaderTransfer, PlayAddressesReachNoInternalServer) {
  // A second server on loopback whose port differs from that of the API server, so the exception
  // for the latter does not cover it.
  test::HttpStandIn internal;
  internal.set("/a.mp3", StandInAnswer::text(test::generated_mp3(2000), 200, "audio/mpeg"));
  const std::string port = std::to_string(internal.port());
  // Each entry is host:port:address and fixes the name lookup for the request, so no DNS is
  // needed. The port must match the one in the URL; the last has 80 because its URL names none.
  const std::vector<std::string> names = {"loop.test:" + port + ":127.0.0.1", "lan.test:" + port + ":10.0.0.1",
                                          "meta.test:80:169.254.169.254"};
  // The options are filled in by hand because make() would wrap the fetch to allow loopback, and
  // the rule under test would not apply.
  TrackDownloaderOptions o;
  o.sleep = sleeps.fn();
  o.provider = provider;
  o.fetch = [&](const http::Request& r) {
    http::Request pinned = r;
    pinned.resolve = names;
    return http::perform(pinned);
  };
  // Its base address is that of the audio server, which makes this the one local server allowed.
  TrackDownloader api_side(QString::fromStdString(cdn.server.base_url()), std::nullopt, dest, o);

  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"loopback", internal.url("/a.mp3")},
      {"name resolving to loopback", "http://loop.test:" + port + "/a.mp3"},
      {"name resolving to a private address", "http://lan.test:" + port + "/a.mp3"},
      {"private", "http://10.0.0.1:" + port + "/a.mp3"},
      {"link-local", "http://169.254.169.254/latest/meta-data"},
      {"redirect to loopback", "/to-loopback"},
      {"redirect to a name resolving to loopback", "/to-loop-name"},
      {"redirect to the metadata address", "/to-meta"},
  };
  cdn.server.set("/to-loopback", StandInAnswer::redirect(302, internal.url("/a.mp3")));
  cdn.server.set("/to-loop-name", StandInAnswer::redirect(302, "http://loop.test:" + port + "/a.mp3"));
  cdn.server.set("/to-meta", StandInAnswer::redirect(302, "http://meta.test/latest/meta-data"));
  for (const auto& c : cases) {
    // An entry that begins with a slash is a path on the audio server, which answers with the
    // redirect; the others are complete addresses.
    const std::string url = c.url.front() == '/' ? cdn.url(c.url) : c.url;
    const TrackDownload r = api_side._transfer_with_policy(TRACK, test::source_at(url));
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.code, QStringLiteral("HTTP_ERROR")) << c.name;
    EXPECT_EQ(r.detail, QStringLiteral("播放地址不可用: 拒绝访问内网地址")) << c.name;
    EXPECT_FALSE(stdfs::exists(part())) << c.name;
  }
  // No request arrived, so the refusals came before anything was sent and not from reading an
  // answer.
  EXPECT_EQ(internal.requests().size(), 0u);

  // The API server itself is the exception, directly and as a redirect target.
  cdn.serve("/own.mp3", test::generated_mp3(2000));
  EXPECT_TRUE(api_side._transfer_with_policy(TRACK, source("/own.mp3")).ok);
}

TEST_F(DownloaderTransfer, AFullDiskEndsAtOnce) {
  test::SmallTmpfs disk;
  if (!disk.active()) GTEST_SKIP() << disk.reason();
  // Set before make(), which hands dest to the downloader; part() follows it as well.
  dest = disk.root();
  // 1048576 bytes, more than the small disk can take, so a write fails while the body is arriving.
  cdn.serve("/big.mp3", test::generated_mp3(1 << 20));
  const TrackDownload r = make()->_transfer_with_policy(TRACK, source("/big.mp3"));
  EXPECT_EQ(r.code, QStringLiteral("DISK_FULL"));
  // Only the six leading characters are compared; the rest of the text is left open.
  EXPECT_EQ(r.reason.left(6), QStringLiteral("磁盘空间不足"));
  EXPECT_FALSE(r.retryable);
  EXPECT_EQ(cdn.requests("/big.mp3").size(), 1u);
  EXPECT_TRUE(sleeps.values().empty());
  // Unlike after a cut connection, the part is removed, which gives the full disk its space back.
  EXPECT_FALSE(stdfs::exists(part()));
}

TEST_F(DownloaderTransfer, TlsIsVerified) {
  test::TestCertificates certs;
  AudioCdn secure(certs);
  const std::string whole = test::generated_mp3(2000);
  secure.serve("/a.mp3", whole);
  const PlaybackSource s = test::source_at(secure.url("/a.mp3"));
  // The request does not name the test's own certificate authority, so the server's certificate is
  // rejected.
  const TrackDownload refused = make()->_transfer_with_policy(TRACK, s);
  EXPECT_EQ(refused.code, QStringLiteral("TIMEOUT"));  // an address that cannot be reached safely
  TrackDownloaderOptions o;
  o.fetch = [&](const http::Request& r) {
    http::Request trusted = r;
    // The only change is the added authority. The same address then works, which shows that the
    // certificate caused the refusal above.
    trusted.ca_bundle = certs.ca_file();
    return http::perform(trusted);
  };
  const TrackDownload ok = make(o)->_transfer_with_policy(TRACK, s);
  ASSERT_TRUE(ok.ok) << ok.reason.toStdString();
  EXPECT_TRUE(holds_audio(target(), whole));
}

TEST_F(DownloaderTransfer, TagsAreWrittenOnlyWhenTheyChange) {
  const stdfs::path file = dest / "x.mp3";
  // The old title must be replaced, while the genre, which the track does not carry, must survive.
  test::write_audio(file, test::AudioKind::MP3, {{"TITLE", {"old"}}, {"GENRE", {"Jazz"}}});
  TrackDownloader::_write_tags(file, TRACK);
  {
    // Opened in a block of its own, so that the file is closed again before its time is set and
    // the tags are written a second time.
    auto audio = providers::open_by_content(fs::from_path(file));
    ASSERT_TRUE(audio);
    const TagLib::PropertyMap props = audio->file->properties();
    EXPECT_EQ(providers::property_values(props, "TITLE"), QStringList{"T"});
    EXPECT_EQ(providers::property_values(props, "ARTIST"), QStringList{"A"});
    EXPECT_EQ(providers::property_values(props, "ALBUM"), QStringList{"AL"});
    EXPECT_EQ(providers::property_values(props, "GENRE"), QStringList{"Jazz"});
  }
  // A day back, so that any rewrite would move the time visibly, however coarse the file system's
  // clock is.
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(24);
  stdfs::last_write_time(file, old_time);
  TrackDownloader::_write_tags(file, TRACK);
  EXPECT_EQ(stdfs::last_write_time(file), old_time);

  // Not audio: left alone without a line.
  test::write_bytes(dest / "y.mp3", "just text");
  TrackDownloader::_write_tags(dest / "y.mp3", TRACK);
  EXPECT_EQ(read(dest / "y.mp3"), "just text");
  EXPECT_TRUE(log.messages(WARNING).isEmpty());

  // A file that cannot be saved: one WARNING, nothing else.
  test::write_audio(dest / "z.mp3", test::AudioKind::MP3);
  test::ImmutableFile locked(dest / "z.mp3");
  // Skipping here loses only the last case; the checks above have already run.
  if (!locked.active()) GTEST_SKIP() << "chattr +i is not available here";
  TrackDownloader::_write_tags(dest / "z.mp3", TRACK);
  // Must stop on failure, since the next line reads entry 0. The log was empty a few lines up, so
  // this WARNING comes from the locked file.
  ASSERT_EQ(log.messages(WARNING).size(), 1);
  EXPECT_TRUE(log.messages(WARNING)[0].startsWith(QStringLiteral("下载文件写入标签失败 z.mp3: ")));
}

/*
 * Tests how a cover picture travels from an address to a checked answer, to a file in the cache
 * folder and finally to a playlists row. Tests script loopback servers, call one of the cover
 * functions, then compare the refusal text, the files on disk, the log lines and the number of
 * requests the servers saw. CoverServers has to be built before a fetch from its servers, because
 * its constructor saves the addresses that make those loopback ports permitted. The cache and
 * playlist tests build on the same fetch and name their files by a key of the address. Messages
 * are compared literally, so a reworded message in the code under test also needs a change here.
 */
#include "application/import/platform_covers.h"

#include "application/import/cover_image.h"
#include "providers/platform/settings.h"
#include "storage/playlist_repo.h"
#include "support/http_stand_in.h"
#include "support/import_fixture.h"
#include "support/log_capture.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <thread>

namespace corvalen::application::covers {
namespace {

namespace stdfs = std::filesystem;
using test::HttpStandIn;
using test::ImportLibrary;
using test::LogCapture;
using test::StandInAnswer;

// Encodes a solid red image in memory, so no picture files are needed beside the tests. QBuffer
// writes straight into `bytes`. A format that Qt cannot write fails the running test here, with
// the format's name, instead of surfacing later as a puzzling fetch refusal.
std::string picture(const char* format, int width = 3, int height = 2) {
  QImage image(width, height, QImage::Format_RGB32);
  // A new QImage holds uninitialised pixels. Filling them makes the encoded bytes depend on format
  // and size alone, which lets tests compare a stored file with the bytes they served.
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return bytes.toStdString();
}

// Body and type are independent on purpose: cases pair a good picture with a wrong type, or HTML
// with image/png, to show which check refuses the answer.
StandInAnswer image_answer(std::string body, std::string content_type = "image/png") {
  StandInAnswer a;
  a.headers.add("Content-Type", content_type);
  a.body = std::move(body);
  return a;
}

// Turns a refused fetch into its text. Only CoverFetchError is caught, so any other exception
// escapes and fails the test; a match therefore proves the exception's type as well as its words.
std::string expect_refusal(const QString& url, const FetchOptions& options = {}) {
  try {
    fetch_cover(url, options);
  } catch (const CoverFetchError& e) {
    return e.what();
  }
  // Equals none of the expected texts, so a fetch that wrongly succeeds shows up as a readable
  // mismatch.
  return "(no refusal)";
}

int mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st_mode also carries the file type. The mask keeps the permission bits with set-user-id,
  // set-group-id and sticky: a regular file's 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}

// Two loopback servers that the settings name as the local API servers (NetEase and QQ Music): the
// only loopback addresses a cover fetch may reach.
struct CoverServers {
  // Declared before the servers, so it is constructed first and destroyed last; the tests take
  // their folders and database from it.
  ImportLibrary lib;
  // The constructor saves `a` as the netease address and `b` as the qq one.
  HttpStandIn a, b;
  HttpStandIn unlisted;  // loopback too, but no setting names it
  // Runs after the members are constructed, when the servers can already give their addresses. The
  // settings hold one address per platform: saving netease again, as the https test does,
  // withdraws the permission of `a`.
  CoverServers() {
    providers::platform::save_base_url(QString::fromStdString(a.base_url()), std::nullopt, "netease");
    providers::platform::save_base_url(QString::fromStdString(b.base_url()), std::nullopt, "qq");
  }
  QString url(HttpStandIn& s, const char* target) { return QString::fromStdString(s.url(target)); }
  // The server as refusal texts name it: address and port, without scheme or path.
  std::string host(HttpStandIn& s) { return "127.0.0.1:" + std::to_string(s.port()); }
};

TEST(CoverImages, ReadersKnowTheFormatsAndLimitTheSize) {
  const auto formats = picture_formats();
  for (const char* f : {"png", "jpeg", "webp", "gif"})
    EXPECT_NE(std::find(formats.begin(), formats.end(), f), formats.end()) << f;
  for (const char* f : {"PNG", "JPEG", "WEBP"}) EXPECT_TRUE(decodes_as_picture(picture(f), COVER_MAX_SIDE)) << f;
  EXPECT_FALSE(decodes_as_picture("<html></html>", COVER_MAX_SIDE));
  // The bound is inclusive and applies to a single side, not to the area: one row of
  // COVER_MAX_SIDE pixels passes, and one pixel more is refused although the picture is tiny.
  EXPECT_FALSE(decodes_as_picture(picture("PNG", COVER_MAX_SIDE + 1, 1), COVER_MAX_SIDE));
  EXPECT_TRUE(decodes_as_picture(picture("PNG", COVER_MAX_SIDE, 1), COVER_MAX_SIDE));
}

// A cached cover is named by a key of its address plus a suffix read from its bytes. This test
// follows that name through its parts: key, suffix, name check, lookup, and replacement by another
// format.
TEST(CoverCache, KeysNamesAndLookups) {
  EXPECT_EQ(cover_url_key(std::nullopt), QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
  // Whitespace around the address is dropped before the key is made, so a pasted address finds the
  // same file. Case is kept, because paths may differ by case alone.
  EXPECT_EQ(cover_url_key(QStringLiteral("  http://x/a.jpg \n")), cover_url_key(QStringLiteral("http://x/a.jpg")));
  EXPECT_NE(cover_url_key(QStringLiteral("http://x/A.jpg")), cover_url_key(QStringLiteral("http://x/a.jpg")));

  // The suffix comes from the leading bytes. RIFF counts as WebP only with WEBP after the four
  // size bytes, so WAVE gives .img, and an ftyp box needs the brand avif, so mif1 gives .img too.
  // The ftyp samples start with NUL bytes and need the explicit length of 12 (4 size bytes plus 8
  // letters). Their literals are split because the f of ftyp would otherwise be read as a further
  // hex digit of \x1c.
  const struct {
    std::string bytes;
    const char* suffix;
  } sniffs[] = {{"\xFF\xD8\xFF\xE0", ".jpg"},
                {"\x89PNG\r\n\x1A\n..", ".png"},
                {"RIFF\1\2\3\4WEBPVP8 ", ".webp"},
                {"GIF89a", ".gif"},
                {std::string("\0\0\0\x1c"
                             "ftypavif",
                             12),
                 ".avif"},
                {std::string("\0\0\0\x1c"
                             "ftypmif1",
                             12),
                 ".img"},
                {"RIFF\1\2\3\4WAVEfmt ", ".img"},
                {"abcde", ".img"},
                {"", ".img"}};
  for (const auto& s : sniffs) EXPECT_EQ(detail::sniff_suffix(s.bytes), QString::fromLatin1(s.suffix)) << s.suffix;

  const QString key = cover_url_key(QStringLiteral("http://x/c"));
  EXPECT_TRUE(is_cover_name(key + ".webp"));
  // A valid name is the whole lower-case key plus a known suffix and nothing else. Each entry
  // breaks that in one way: no suffix, a foreign suffix, capitals, a parent folder in front, a key
  // of 39 characters instead of 40, and a path continuing after the suffix.
  for (const QString& bad : {key, key + ".exe", key.toUpper() + ".png", QStringLiteral("../") + key + ".png",
                             key.left(39) + ".png", key + ".png/x"})
    EXPECT_FALSE(is_cover_name(bad)) << bad.toStdString();

  test::TempAppData app;
  const stdfs::path dir = app.root() / "c";
  EXPECT_EQ(cached_cover(dir, QStringLiteral("http://x/c")), std::nullopt);  // no folder: nothing cached
  stdfs::create_directories(dir);
  const auto put = [&](const QString& name, const std::string& bytes) {
    fs::write_file_atomic(dir / fs::to_path(name), bytes);
  };
  // What an unfinished write may leave behind. It contains the key but starts with a dot, so the
  // lookup must not return it as a picture.
  put("." + key + ".1234.tmp", "tmp");
  EXPECT_EQ(cached_cover(dir, QStringLiteral("http://x/c")), std::nullopt);
  // An empty file does not count as cached: while the .jpg has no bytes the .png is returned, and
  // as soon as it holds one byte the .jpg is preferred.
  put(key + ".jpg", "");
  put(key + ".png", "p");
  EXPECT_EQ(cached_cover(dir, QStringLiteral("http://x/c")), dir / fs::to_path(key + ".png"));
  put(key + ".jpg", "j");
  EXPECT_EQ(cached_cover(dir, QStringLiteral("http://x/c")), dir / fs::to_path(key + ".jpg"));
  // A file is found by name only if the name passes the check above, so a name that climbs out of
  // the folder gives nothing.
  EXPECT_EQ(cover_file(dir, key + ".png"), dir / fs::to_path(key + ".png"));
  EXPECT_EQ(cover_file(dir, QStringLiteral("../x.png")), std::nullopt);

  // A new picture of another format replaces the key's file.
  EXPECT_EQ(save_cover(dir, QStringLiteral("http://x/c"), picture("PNG")), key + ".png");
  EXPECT_EQ(save_cover(dir, QStringLiteral("http://x/c"), picture("JPEG")), key + ".jpg");
  // The whole folder is compared. Saving the JPEG must remove the key's .png, or a later lookup
  // would have two candidates, and it must leave the dot file alone, since that could belong to a
  // write still under way.
  QStringList left;
  for (const auto& e : stdfs::directory_iterator(dir)) left << fs::from_path(e.path().filename());
  // directory_iterator promises no order. After sorting, the dot (0x2E) comes before the digits
  // and letters a key can begin with.
  left.sort();
  EXPECT_EQ(left, QStringList({"." + key + ".1234.tmp", key + ".jpg"}));
}

// One scripted exchange. The script and the expected text are functions of the servers because
// their ports are known only once the case runs. `target` is asked of server `a`.
struct FetchCase {
  const char* label;
  std::function<void(CoverServers&)> script;
  const char* target;
  std::function<std::string(CoverServers&)> refusal;  // empty: the picture comes back
};

// The expected texts also fix the order of the checks: an HTML page with status 500 is reported by
// its status, so status comes before type, and a 204 without a type is reported as no picture
// instead of as empty, so type comes before length.
TEST(CoverFetch, ChecksEveryAnswerBeforeItIsSaved) {
  const std::string png = picture("PNG");
  std::string exact = png;
  exact.resize(COVER_MAX_BYTES, '\0');  // bytes after the picture's end do not harm its decoding
  const FetchCase cases[] = {
      {"plain picture", [&](CoverServers& s) { s.a.set("/p", image_answer(png)); }, "/p", {}},
      {"media type with parameters in capitals",
       [&](CoverServers& s) { s.a.set("/p", image_answer(picture("JPEG"), "IMAGE/JPEG; charset=binary")); },
       "/p",
       {}},
      {"404 after a redirect names the first host",
       [](CoverServers& s) { s.a.set("/r", StandInAnswer::redirect(302, s.b.url("/gone"))); }, "/r",
       [](CoverServers& s) { return "HTTP 404: " + s.host(s.a); }},
      {"redirect followed to the other server",
       [&](CoverServers& s) {
         s.a.set("/r", StandInAnswer::redirect(301, s.b.url("/p")));
         // PNG bytes announced as image/webp pass: the announced type must be an accepted one and
         // the bytes must decode, but the two need not agree.
         s.b.set("/p", image_answer(png, "image/webp"));
       },
       "/r",
       {}},
      {"redirect loop", [](CoverServers& s) { s.a.set("/loop", StandInAnswer::redirect(302, s.a.url("/loop"))); },
       "/loop", [](CoverServers& s) { return "HTTP 302: " + s.host(s.a); }},
      {"redirect to a loopback server nobody configured",
       [](CoverServers& s) {
         // This server is loopback like the others, but no setting names it, so the redirect is
         // refused. The text names the server asked first, not the target of the redirect.
         s.unlisted.set("/p", image_answer("x"));
         s.a.set("/r", StandInAnswer::redirect(302, s.unlisted.url("/p")));
       },
       "/r", [](CoverServers& s) { return "网络错误: " + s.host(s.a) + ": 拒绝访问内网地址"; }},
      {"no content type",
       [&](CoverServers& s) {
         StandInAnswer a;
         // A good picture, but without a Content-Type it is treated as text/plain and refused
         // before its bytes are looked at.
         a.body = png;
         s.a.set("/p", a);
       },
       "/p", [](CoverServers& s) { return "非图片响应: text/plain: " + s.host(s.a); }},
      {"octet stream", [&](CoverServers& s) { s.a.set("/p", image_answer(png, "application/octet-stream")); }, "/p",
       [](CoverServers& s) { return "非图片响应: application/octet-stream: " + s.host(s.a); }},
      {"gif is not accepted", [&](CoverServers& s) { s.a.set("/p", image_answer("GIF89a", "image/gif")); }, "/p",
       [](CoverServers& s) { return "非图片响应: image/gif: " + s.host(s.a); }},
      {"html served as png", [](CoverServers& s) { s.a.set("/p", image_answer("<html>hello</html>")); }, "/p",
       [](CoverServers& s) { return "不是可解码的图片: " + s.host(s.a) + " 读取=18"; }},
      {"exactly the cap", [&](CoverServers& s) { s.a.set("/p", image_answer(exact)); }, "/p", {}},
      {"one byte over the cap, no length announced",
       [&](CoverServers& s) {
         // 4194305 bytes, one more than the cap of 4194304. Since no length is announced, the
         // excess can be noticed only while reading, and the text reports that reading stopped at
         // the first byte too many.
         StandInAnswer a = image_answer(exact + "x");
         a.content_length = false;
         s.a.set("/p", a);
       },
       "/p", [](CoverServers& s) { return "超过 4194304 字节上限: " + s.host(s.a) + " 读取=4194305"; }},
      {"empty picture", [](CoverServers& s) { s.a.set("/p", image_answer("")); }, "/p",
       [](CoverServers& s) { return "空响应: " + s.host(s.a); }},
      {"204 without a type", [](CoverServers& s) { s.a.set("/p", StandInAnswer{.status = 204}); }, "/p",
       [](CoverServers& s) { return "非图片响应: text/plain: " + s.host(s.a); }},
      {"server error", [](CoverServers& s) { s.a.set("/p", StandInAnswer::html("oops", 500)); }, "/p",
       [](CoverServers& s) { return "HTTP 500: " + s.host(s.a); }},
      {"body cut short",
       [&](CoverServers& s) {
         // The connection ends after 10 bytes, in the middle of the picture. The expected text
         // ends in a space, so the transport's own explanation after it is not compared.
         StandInAnswer a = image_answer(png);
         a.close_after = 10;
         s.a.set("/p", a);
       },
       "/p", [](CoverServers& s) { return "读取响应失败: " + s.host(s.a) + ": "; }},
      {"picture too wide", [](CoverServers& s) { s.a.set("/p", image_answer(picture("PNG", 9000, 1))); }, "/p",
       [](CoverServers& s) { return "不是可解码的图片: " + s.host(s.a) + " 读取="; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // New servers for each case, so neither answers nor request counts carry over from the case
    // before.
    CoverServers s;
    c.script(s);
    const QString url = s.url(s.a, c.target);
    if (!c.refusal) {
      EXPECT_NO_THROW(fetch_cover(url));
      continue;
    }
    const std::string got = expect_refusal(url);
    const std::string want = c.refusal(s);
    // substr clamps to the text's length, so a message shorter than the expected one is reported
    // as a difference instead of throwing.
    EXPECT_EQ(got.substr(0, want.size()), want);
    // An expected text ending in a space or an equals sign is only a beginning, followed by
    // something that varies, such as a byte count. The others must match to the last character,
    // which catches anything appended.
    if (want.back() != ' ' && want.back() != '=') {
      EXPECT_EQ(got, want);
    }
  }
}

// Two kinds of refusal are kept apart: malformed addresses throw std::invalid_argument, while a
// blank address and a scheme that is not fetched are ordinary CoverFetchErrors with a text.
TEST(CoverFetch, RefusesAddressesAndSchemesBeforeSending) {
  CoverServers s;
  EXPECT_EQ(expect_refusal(QStringLiteral("   ")), "空 URL");
  EXPECT_THROW(fetch_cover(QStringLiteral("//x/a.png")), std::invalid_argument);
  // The caching call turns a refused fetch into an empty result, but it lets a malformed address
  // through as an exception.
  EXPECT_THROW(cache_cover_url(QStringLiteral("//x/a.png"), {.directory = s.lib.appdata().root() / "c"}),
               std::invalid_argument);
  EXPECT_THROW(fetch_cover(QStringLiteral("http://x/a b.png")), std::invalid_argument);
  // rfind with position 0 can match only at the start, so this is a test for the beginning; the
  // reason after it is left open.
  EXPECT_EQ(expect_refusal(QStringLiteral("file:///etc/passwd")).rfind("网络错误: file:///etc/passwd: ", 0), 0u);

  // A name that resolves to a private address is refused before anything is sent to it.
  HttpStandIn other;
  int seen = 0;
  // The opener stands in for the network step. It copies the constant request and pins both names
  // to fixed addresses in the form host:port:address, so no DNS is asked, then performs the
  // request as usual.
  FetchOptions pinned{.opener = [&](const http::Request& r) {
    http::Request copy = r;
    copy.resolve = {"covers.test:" + std::to_string(other.port()) + ":10.0.0.1",
                    "loop.test:" + std::to_string(other.port()) + ":127.0.0.1"};
    ++seen;
    return http::perform(copy);
  }};
  const std::string port = std::to_string(other.port());
  EXPECT_EQ(expect_refusal(QString::fromStdString("http://covers.test:" + port + "/a.png"), pinned),
            "网络错误: covers.test:" + port + ": 拒绝访问内网地址");
  EXPECT_EQ(expect_refusal(QString::fromStdString("http://loop.test:" + port + "/a.png"), pinned),
            "网络错误: loop.test:" + port + ": 拒绝访问内网地址");
  // Both requests reached the opener, yet the server saw none: the address is judged after the
  // name is resolved and before any request is sent.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(other.requests().size(), 0u);
}

TEST(CoverFetch, NeverFollowsFromHttpsToHttp) {
  test::TestCertificates certs;
  HttpStandIn secure(certs);
  CoverServers s;
  // Takes the netease setting over from `s.a`, so the https server becomes permitted. `s.a` is no
  // longer named by a setting, yet the refusal below says HTTP 302 and not a private address: the
  // step from https down to http is what ended the fetch.
  providers::platform::save_base_url(QString::fromStdString(secure.base_url()), std::nullopt, "netease");
  s.a.set("/p", image_answer(picture("PNG")));
  secure.set("/down", StandInAnswer::redirect(302, s.a.url("/p")));
  secure.set("/p", image_answer(picture("PNG")));
  FetchOptions trusted{.opener = [&](const http::Request& r) {
    http::Request copy = r;
    copy.ca_bundle = certs.ca_file();
    return http::perform(copy);
  }};
  // Shows first that the encrypted connection itself works; without this, the refusal that follows
  // could come from the certificate.
  EXPECT_NO_THROW(fetch_cover(QString::fromStdString(secure.url("/p")), trusted));
  EXPECT_EQ(expect_refusal(QString::fromStdString(secure.url("/down")), trusted),
            "HTTP 302: 127.0.0.1:" + std::to_string(secure.port()));
  EXPECT_EQ(s.a.requests().size(), 0u);
}

TEST(CoverCache, SavesArePrivateWholeAndNamedByTheAddress) {
  CoverServers s;
  const std::string png = picture("PNG");
  s.a.set("/c.png", image_answer(png));
  const QString url = s.url(s.a, "/c.png");
  LogCapture log(QStringLiteral("corvalen.covers"));
  const auto name = cache_cover_url(url);
  // Computed here independently of the code under test, to tie the file name to the SHA-1 of the
  // address.
  const QString key = QString::fromStdString(hash::sha1_hex(url.toStdString()));
  ASSERT_EQ(name, key + ".png");
  const stdfs::path dir = s.lib.appdata().data_dir() / "covers";
  // The default folder is open to its owner only, while the file inside has ordinary read
  // permissions.
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(dir / fs::to_path(*name)), 0644);
  EXPECT_EQ(fs::read_file(dir / fs::to_path(*name)), png);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("预览封面缓存完成: 文件=%1 字节=%2").arg(*name).arg(png.size())));

  // A hit asks nothing and logs nothing, whatever the file holds.
  fs::write_file_atomic(dir / fs::to_path(*name), "not a picture");
  // Empties the capture, so the check for an empty log below covers the cache hit alone.
  log.clear();
  EXPECT_EQ(cache_cover_url(url), name);
  EXPECT_EQ(s.a.requests().size(), 1u);
  EXPECT_TRUE(log.lines().isEmpty());

  // HTML under the helper's default type image/png. A refused picture gives an empty result and
  // one INFO line, not an exception, so the caller can fall back to the automatic cover.
  s.a.set("/bad", image_answer("<html>"));
  EXPECT_EQ(cache_cover_url(s.url(s.a, "/bad")), std::nullopt);
  EXPECT_EQ(log.messages(INFO).filter(QStringLiteral("预览封面缓存失败（用自动封面）: 不是可解码的图片")).size(), 1);

  // A folder given by the caller is created by the save, not tightened.
  const stdfs::path given = s.lib.appdata().root() / "given";
  // Another folder is another cache, so the picture is fetched again. The name stays the same,
  // because it depends on the address and the bytes and not on the folder.
  EXPECT_EQ(cache_cover_url(url, {.directory = given}), name);
  EXPECT_TRUE(stdfs::is_regular_file(given / fs::to_path(*name)));

  // A save that cannot write (a folder sits where the file must go) is logged, nothing else.
  const stdfs::path blocked = s.lib.appdata().root() / "blocked";
  // A folder with the file's own name makes the write fail after a successful fetch. The log text
  // differs from that of a refused fetch, so the two causes can be told apart.
  stdfs::create_directories(blocked / fs::to_path(key + ".png"));
  EXPECT_EQ(cache_cover_url(url, {.directory = blocked}), std::nullopt);
  EXPECT_EQ(log.messages(INFO).filter(QStringLiteral("预览封面落盘失败（用自动封面）: ")).size(), 1);
}

// Four threads save a PNG and four a JPEG under one key. Each save writes its own suffix and
// removes the other, so saves that interleaved could leave two files or none.
TEST(CoverCache, ConcurrentSavesOfOneKeyLeaveOneWholeFile) {
  test::TempAppData app;
  const stdfs::path dir = app.root() / "covers";
  const std::string png = picture("PNG", 40, 40), jpeg = picture("JPEG", 40, 40);
  const QString url = QStringLiteral("http://cdn/shared.jpg");
  std::atomic<int> errors{0};
  // The folder is kept between rounds, so from the second round on the threads also meet a file
  // that is already there.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        try {
          save_cover(dir, url, i % 2 ? png : jpeg);
        } catch (...) {
          // An exception leaving a thread's function would end the whole process, so it is counted
          // and reported after the rounds.
          ++errors;
        }
      });
    for (auto& t : threads) t.join();
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(dir)) files.push_back(e.path());
    // Checked after all threads have joined. One entry also means that no temporary file stayed
    // behind.
    ASSERT_EQ(files.size(), 1u) << "round " << round;
    const std::string kept = fs::read_file(files[0]);
    EXPECT_TRUE(kept == png || kept == jpeg);
    // Either format may win, but the suffix must belong to the bytes that were kept: PNG content
    // under .jpg would mean that two saves got mixed.
    EXPECT_EQ(fs::from_path(files[0].filename()), cover_url_key(url) + (kept == png ? ".png" : ".jpg"));
  }
  EXPECT_EQ(errors, 0);
}

// --- playlist covers -------------------------------------------------------------------------

struct PlaylistCoverRow {
  QString kind, value, source, updated;
};
// Reads through a connection of its own, so it sees what the code under test has committed. The id
// must be that of an existing playlist. A missing date comes back as an empty text.
PlaylistCoverRow cover_row(ImportLibrary& lib, int64_t id) {
  auto conn = lib.connect();
  const auto r = conn->query_one(
      "SELECT cover_kind, cover_value, cover_source_url, COALESCE(cover_updated_at, '') FROM playlists WHERE id = ?",
      {id});
  return {r->at(0).to_text(), r->at(1).to_text(), r->at(2).to_text(), r->at(3).to_text()};
}

// A download must respect what the row already holds: a cover the user picked stays unless force
// is set, a current one is left as it is, and an automatic one is replaced. The request count
// shows along the way when the cached file was used.
TEST(PlaylistCovers, PrecedenceRulesOfOneDownload) {
  CoverServers s;
  const std::string png = picture("PNG");
  s.a.set("/c.png", image_answer(png));
  const QString url = s.url(s.a, "/c.png");
  const QString name = cover_url_key(url) + ".png";
  const stdfs::path dir = s.lib.appdata().root() / "covers";
  // Puts a row into a known state. The date 'old' is a marker that no real save would write, so a
  // later comparison shows whether the row was written again. The values are pasted into the SQL
  // and must not contain quotes.
  const auto set_cover = [&](int64_t id, const char* kind, const QString& value) {
    s.lib.exec(QStringLiteral("UPDATE playlists SET cover_kind = '%1', cover_value = '%2', cover_updated_at = 'old' "
                              "WHERE id = %3")
                   .arg(kind, value)
                   .arg(id)
                   .toStdString());
  };
  LogCapture log(QStringLiteral("corvalen.covers"));
  const DownloadOptions plain{.directory = dir}, forced{.directory = dir, .force = true};

  const int64_t gradient = s.lib.add_playlist(QStringLiteral("渐变"), "netease", QStringLiteral("1"));
  set_cover(gradient, "gradient", "#123");
  EXPECT_EQ(download_playlist_cover(s.lib.db(), gradient, url, plain), std::nullopt);
  EXPECT_EQ(cover_row(s.lib, gradient).kind, QStringLiteral("gradient"));
  EXPECT_TRUE(
      log.has(INFO, QStringLiteral("封面下载跳过（用户已选自定义封面）: playlist=%1 kind=gradient").arg(gradient)));
  // The decision falls before the fetch: a cover that will not be used costs no request.
  EXPECT_EQ(s.a.requests().size(), 0u);
  EXPECT_EQ(download_playlist_cover(s.lib.db(), gradient, url, forced), name);
  EXPECT_EQ(s.a.requests().size(), 1u);
  const PlaylistCoverRow downloaded = cover_row(s.lib, gradient);
  EXPECT_EQ((std::tuple{downloaded.kind, downloaded.value, downloaded.source}),
            (std::tuple{QString("image"), name, url}));

  // The cover is current: nothing is asked or written; with force the row is written again.
  set_cover(gradient, "image", name);
  EXPECT_EQ(download_playlist_cover(s.lib.db(), gradient, url, plain), name);
  EXPECT_EQ(cover_row(s.lib, gradient).updated, QStringLiteral("old"));
  EXPECT_EQ(download_playlist_cover(s.lib.db(), gradient, url, forced), name);
  EXPECT_NE(cover_row(s.lib, gradient).updated, QStringLiteral("old"));

  // An automatic cover takes the cached picture without a request.
  const int64_t automatic = s.lib.add_playlist(QStringLiteral("自动"), "netease", QStringLiteral("2"));
  // The address is trimmed before use, so the padded form gives the same key and finds the cached
  // file.
  EXPECT_EQ(download_playlist_cover(s.lib.db(), automatic, QStringLiteral(" ") + url + " ", plain), name);
  EXPECT_EQ(cover_row(s.lib, automatic).kind, QStringLiteral("image"));
  // Still the one request from the first forced download. Force overrides the user's choice and
  // rewrites the row, but it does not bypass the cached picture.
  EXPECT_EQ(s.a.requests().size(), 1u);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("封面命中本地缓存: playlist=%1 文件=%2").arg(automatic).arg(name)));

  // A playlist deleted before its download runs is a logged skip, not an error.
  EXPECT_EQ(download_playlist_cover(s.lib.db(), 999, url, plain), std::nullopt);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("封面下载跳过（歌单已不存在）: playlist=999")));

  // Valid PNG bytes under a wrong type: the fetch is refused and the row keeps its automatic
  // cover.
  s.a.set("/t.png", image_answer(png, "text/html"));
  const int64_t refused = s.lib.add_playlist(QStringLiteral("拒"), "netease", QStringLiteral("3"));
  EXPECT_EQ(download_playlist_cover(s.lib.db(), refused, s.url(s.a, "/t.png"), plain), std::nullopt);
  EXPECT_EQ(cover_row(s.lib, refused).kind, QStringLiteral("auto"));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("封面下载失败（保留当前封面）: playlist=%1 原因=非图片响应: text/html: %2")
                                .arg(refused)
                                .arg(QString::fromStdString(s.host(s.a)))));
}

TEST(PlaylistCovers, BatchRunsOneTaskPerPlaylistAndContainsFailures) {
  CoverServers s;
  const std::string png = picture("PNG");
  for (const char* p : {"/1.png", "/2.png", "/3.png"}) s.a.set(p, image_answer(png));
  s.a.set("/bad.png", image_answer(png, "text/plain"));
  const stdfs::path dir = s.lib.appdata().root() / "covers";
  LogCapture log(QStringLiteral("corvalen.covers"));

  EXPECT_EQ(download_covers(s.lib.db(), {}, {}), 0);
  // Tasks without an address are dropped first, and with nothing left the batch returns before it
  // logs or creates the default folder.
  EXPECT_EQ(download_covers(s.lib.db(), {{1, ""}, {2, ""}}, {}), 0);
  EXPECT_TRUE(log.lines().isEmpty());
  EXPECT_FALSE(stdfs::exists(s.lib.appdata().data_dir() / "covers"));

  const int64_t one = s.lib.add_playlist("一", "netease", QStringLiteral("1"));
  const int64_t two = s.lib.add_playlist("二", "netease", QStringLiteral("2"));
  const int64_t three = s.lib.add_playlist("三", "netease", QStringLiteral("3"));
  const int64_t blank = s.lib.add_playlist("空", "netease", QStringLiteral("4"));
  const int64_t bad = s.lib.add_playlist("坏", "netease", QStringLiteral("5"));
  // Nine tasks shrink to six: the first one with a non-empty address counts for each playlist. "
  // " is not empty, so it takes the turn of `blank` ahead of /3.png and then fails. `one`, `two`
  // and `three` succeed; `blank`, `bad` and the unknown 999 do not, which gives 3 of 6.
  const std::vector<CoverTask> tasks = {{one, ""},
                                        {one, s.url(s.a, "/1.png")},
                                        {one, s.url(s.a, "/2.png")},  // only the first with an address
                                        {two, s.url(s.a, "/2.png")},
                                        {blank, "  "},
                                        {blank, s.url(s.a, "/3.png")},
                                        {bad, s.url(s.a, "/bad.png")},
                                        {three, s.url(s.a, "/3.png")},
                                        {999, s.url(s.a, "/3.png")}};
  // Zero workers is raised to one, as the start line in the log confirms.
  EXPECT_EQ(download_covers(s.lib.db(), tasks, {.workers = 0, .download = {.directory = dir}}), 3);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("封面后台下载开始: 6 张（并发 1）")));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("封面后台下载完成: 3/6 张")));
  EXPECT_EQ(cover_row(s.lib, one).value, cover_url_key(s.url(s.a, "/1.png")) + ".png");
  EXPECT_EQ(cover_row(s.lib, blank).kind, QStringLiteral("auto"));
  EXPECT_EQ(cover_row(s.lib, bad).kind, QStringLiteral("auto"));

  // A task that fails in a way no rule handles is logged with its trace; the others still count.
  log.clear();
  const int64_t four = s.lib.add_playlist("四", "netease", QStringLiteral("6"));
  // std::logic_error is not a refusal the download knows how to handle, so it tests the batch's
  // last safety net. The other address goes through the same opener and is performed normally.
  BatchOptions failing{
      .workers = 3,
      .download = {.directory = dir, .force = true, .fetch = {.opener = [&](const http::Request& r) -> http::Response {
                                                      if (r.url.find("/boom") != std::string::npos)
                                                        throw std::logic_error("boom");
                                                      return http::perform(r);
                                                    }}}};
  s.a.set("/4.png", image_answer(png));
  // Only `four` counts. The failure of `two` neither ends the batch nor reaches the caller.
  EXPECT_EQ(download_covers(s.lib.db(), {{two, s.url(s.a, "/boom")}, {four, s.url(s.a, "/4.png")}}, failing), 1);
  const auto errors = log.records();
  // Looked up by level and text, because with several workers the order of the log records is not
  // fixed.
  const auto it = std::find_if(errors.begin(), errors.end(), [&](const LogRecord& r) {
    return r.level == ERROR && r.message == QStringLiteral("封面下载异常（已忽略）: playlist=%1").arg(two);
  });
  ASSERT_NE(it, errors.end());
  EXPECT_TRUE(it->traceback.contains(QStringLiteral("boom")));
}

}  // namespace
}  // namespace corvalen::application::covers

/*
 * Builds the two kinds of scripted backend that provider tests run on. In memory, a scene hands
 * out closures over its clock, pause recorder and response queue, each guarding its state with its
 * own mutex. Over loopback, the route functions install answers on an HttpStandIn, and the paged
 * ones share playlist_page, which reads limit and offset, applies the fault and calls a route's
 * own builder for the JSON. The closures hold plain pointers to the scene's objects, so those must
 * outlive any provider using them.
 */
#include "support/platform_api_scripts.h"

#include "support/realistic_answers.h"
#include "util/json.h"

#include <QStringList>

#include <QByteArray>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace corvalen::test {

std::function<double()> ManualClock::fn() {
  // Reads the clock at each call rather than copying the time, so an advance shows up in closures
  // handed out earlier.
  return [this] { return now(); };
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += seconds;
}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::function<void(double)> RecordedSleeps::fn() {
  return [this](double s) {
    std::lock_guard lock(mutex_);
    values_.push_back(s);
  };
}

std::vector<double> RecordedSleeps::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

http::Response ScriptedFetch::json(std::string body, int status) {
  http::Response r = ScriptedFetch::body(std::move(body), status);
  r.headers.add("Content-Type", "application/json");
  return r;
}

http::Response ScriptedFetch::body(std::string body, int status) {
  http::Response r;
  r.status = status;
  // The size is read before the move, which leaves the string's content unspecified.
  r.body_bytes = body.size();
  r.body = std::move(body);
  return r;
}

http::Response ScriptedFetch::failure(http::ErrorKind kind, std::string message, int os_errno) {
  http::Response r;
  r.error = http::Error{kind, std::move(message), os_errno, 0};
  return r;
}

void ScriptedFetch::push(http::Response response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void ScriptedFetch::push(const std::vector<http::Response>& responses) {
  // The lock is taken inside the single push, once per response; holding it here as well would
  // deadlock, as std::mutex is not recursive.
  for (const auto& r : responses) push(r);
}

http::Fetch ScriptedFetch::fn() {
  return [this](const http::Request& request) {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is looked at, so count() includes requests that found no answer.
    requests_.push_back(request);
    if (queue_.empty()) return failure(http::ErrorKind::Protocol, "no scripted answer for " + request.url);
    http::Response r = std::move(queue_.front());
    queue_.pop_front();
    // The address always comes from the request, replacing whatever the pushed response carried.
    r.url = request.url;
    return r;
  };
}

std::vector<http::Request> ScriptedFetch::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedFetch::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

providers::platform::api::Seams ProviderScene::seams(bool real_network) {
  providers::platform::api::Seams s;
  s.clock = clock.fn();
  s.sleep = sleeps.fn();
  // With a real network the fetch seam keeps its default, while time and pauses stay scripted.
  if (!real_network) s.fetch = fetch.fn();
  return s;
}

void ProviderScene::store_cookie(const QString& platform, const QString& cookie, const QString& user_id,
                                 const QString& nickname) {
  providers::platform::PlatformCredential c;
  c.platform = platform;
  c.cookie = cookie;
  c.user_id = user_id;
  c.nickname = nickname;
  store.save(c);
}

QUrlQuery query_of(const std::string& url) {
  const QString u = QString::fromStdString(url);
  const int mark = u.indexOf(QLatin1Char('?'));
  // An address without a question mark gives an empty query, not one parsed from the whole
  // address.
  return QUrlQuery(mark < 0 ? QString() : u.mid(mark + 1));
}

namespace {

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table.
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    // The negated low bit is a mask of all ones or all zeros, so the polynomial is mixed in only
    // when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t v) {
  // Highest byte first, as PNG wants: 4 becomes 00 00 00 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum also covers the four type letters, so
  // even an empty IEND has a checksum to compute.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, crc32(body));
}

// The page a request of a paged playlist asks for: the answer of `page` for songs [first, first +
// count), or the fault's answer from page `from` on.
StandInAnswer playlist_page(const RecordedRequest& r, int songs, PageFault fault, int from,
                            const std::function<std::string(int first, int count)>& page) {
  // The floor of 1 keeps the divisions below from dividing by zero. A missing limit counts as 100
  // and a missing offset as 0; text that is no number makes std::stoi throw.
  const int limit = std::max(1, std::stoi(r.query_value("limit").value_or("100")));
  int offset = std::max(0, std::stoi(r.query_value("offset").value_or("0")));
  // Pages count from 1: offset 200 with limit 100 is page 3, so `from` = 3 leaves the first two
  // pages intact.
  if (offset / limit + 1 >= from) {
    switch (fault) {
      case PageFault::None: break;
      case PageFault::IgnoresOffset: offset = 0; break;
      case PageFault::NoList: return StandInAnswer::json(R"({"code":200})");
      case PageFault::Refused: return StandInAnswer::json(R"({"code":400,"message":"参数错误"})");
      // With limit 100, offsets 0, 100, 200, 300 are answered as 0, 100, 0, 100.
      case PageFault::Alternates: offset = offset / limit % 2 * limit; break;
      case PageFault::Empty: return StandInAnswer::json(page(offset, 0));
    }
  }
  // The last page is cut to what remains: of 250 songs, offset 200 with limit 100 gives 50. Offset
  // 300 would give -50, which the outer max turns into an empty page.
  return StandInAnswer::json(page(offset, std::max(0, std::min(limit, songs - offset))));
}

}  // namespace

std::string tiny_png(int width, int height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // The length is given because the literal holds zero bytes, at which a plain conversion would
  // stop.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit gray, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  QByteArray raw;
  // Each row is one filter byte and then one byte per pixel, so a 4 by 4 image has 20 raw bytes.
  // Neighbouring pixels alternate between black and white.
  for (int y = 0; y < height; ++y) {
    raw.append('\0');  // filter: none
    for (int x = 0; x < width; ++x) raw.append(static_cast<char>(((x + y) % 2) ? 0xFF : 0x00));
  }
  const QByteArray compressed = qCompress(raw).mid(4);  // a zlib stream behind Qt's length prefix
  chunk(png, "IDAT", compressed.toStdString());
  chunk(png, "IEND", {});
  return png;
}

std::string base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }

namespace netease_routes {

StandInAnswer profile(const std::string& user_id, const std::string& nickname) {
  // The id goes in unquoted and the nickname unescaped, so the id must be a JSON number and the
  // nickname free of quotes and backslashes.
  return StandInAnswer::json(R"({"code":200,"data":{"code":200,"account":{"id":)" + user_id +
                             R"(},"profile":{"userId":)" + user_id + R"(,"nickname":")" + nickname + R"("}}})");
}

StandInAnswer no_profile() {
  return StandInAnswer::json(R"({"code":200,"data":{"code":200,"account":null,"profile":null}})");
}

void qr_login(HttpStandIn& server, const std::vector<int>& codes, const std::string& cookie, const std::string& key) {
  server.set("/login/qr/key", StandInAnswer::json(R"({"code":200,"data":{"code":200,"unikey":")" + key + R"("}})"));
  server.set("/login/qr/create",
             StandInAnswer::json(R"({"code":200,"data":{"qrurl":"https://music.example/login?codekey=)" + key +
                                 R"(","qrimg":"data:image/png;base64,)" + base64(tiny_png()) + R"("}})"));
  for (int code : codes) {
    // The object is left open so that the cookie can still be added; the closing brace comes with
    // the push.
    std::string body = R"({"code":)" + std::to_string(code) + R"(,"message":"")";
    if (code == 803) {
      // Passing through Json quotes and escapes the cookie, which may hold characters that would
      // break the string.
      const Json c = cookie;
      body += R"(,"cookie":)" + c.dump();
    }
    server.push("/login/qr/check", StandInAnswer::json(body + "}"));
  }
}

std::vector<SharedSong> numbered_songs(int n) {
  std::vector<SharedSong> out;
  for (int i = 1; i <= n; ++i)
    out.push_back({i, "歌" + std::to_string(i), {"歌手" + std::to_string(i)}, "专辑", 200000});
  return out;
}

void shared_playlist(HttpStandIn& server, const std::string& name, const std::vector<SharedSong>& songs,
                     const std::vector<long long>& gone) {
  Json ids = Json::array();
  for (const auto& s : songs) ids.push_back(Json{{"id", s.id}, {"v", 1}});
  // These ids are listed in the playlist but never enter the map below, which is why the detail
  // route leaves them out.
  for (const long long id : gone) ids.push_back(Json{{"id", id}, {"v", 1}});
  server.set("/playlist/detail",
             StandInAnswer::json(Json{{"code", 200}, {"playlist", {{"name", name}, {"trackIds", ids}}}}.dump()));
  // Shared ownership keeps the map alive inside the handler after this function returns. The keys
  // are text because the ids arrive as text in the query.
  auto by_id = std::make_shared<std::map<QString, Json>>();
  for (const auto& s : songs) {
    Json ar = Json::array();
    for (const auto& a : s.artists) ar.push_back(Json{{"name", a}});
    (*by_id)[QString::number(s.id)] =
        Json{{"id", s.id}, {"name", s.name}, {"ar", ar}, {"al", {{"name", s.album}}}, {"dt", s.dt}};
  }
  server.handle("/song/detail", [by_id](const RecordedRequest& r) {
    Json out = Json::array();
    // With songs 1 to 3 and 9 gone, "3,1,9" answers 3 and then 1. A repeated id is answered twice,
    // and a missing or empty list gives no songs.
    const QStringList asked = QString::fromStdString(r.query_value("ids").value_or("")).split(',', Qt::SkipEmptyParts);
    for (const QString& id : asked)
      if (const auto it = by_id->find(id); it != by_id->end()) out.push_back(it->second);
    return StandInAnswer::json(Json{{"code", 200}, {"songs", out}}.dump());
  });
}

void user_playlists(HttpStandIn& server, const std::vector<std::string>& entries) {
  std::string body = R"({"code":200,"playlist":[)";
  // Entries are joined as they are, so each must already be valid JSON.
  for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  server.set("/user/playlist", StandInAnswer::json(body + "]}"));
}

void account_playlists(HttpStandIn& server, int playlists, PageFault fault, int from) {
  // Captured by value, so the handler does not depend on parameters that end with this call.
  server.handle("/user/playlist", [=](const RecordedRequest& r) {
    return playlist_page(r, playlists, fault, from, [playlists](int first, int count) {
      Json list = Json::array();
      for (int i = first; i < first + count; ++i)
        list.push_back(Json{{"id", 1000 + i}, {"name", "歌单" + std::to_string(i)}, {"trackCount", 10}});
      // Of 25 playlists with limit 10, offset 10 gives 20 < 25 and promises more, while offset 20
      // gives 25 < 25 and ends the list.
      return Json{{"code", 200}, {"more", first + count < playlists}, {"playlist", list}}.dump();
    });
  });
}

StandInAnswer song_url(const std::string& url, int br, const std::string& type) {
  // Json adds the quotes and escapes the address; `type` is inserted raw between quotes.
  const Json u = url;
  return StandInAnswer::json(R"({"code":200,"data":[{"id":1,"url":)" + u.dump() + R"(,"br":)" + std::to_string(br) +
                             R"(,"type":")" + type + R"(","code":200,"fee":0}]})");
}

void playlist_tracks(HttpStandIn& server, int songs, PageFault fault, int from) {
  server.handle("/playlist/track/all", [=](const RecordedRequest& r) {
    // The builder captures nothing, since this answer is made from the page's range alone and
    // carries no playlist total.
    return playlist_page(r, songs, fault, from,
                         [](int first, int count) { return netease_songs_answer(first, count); });
  });
}

}  // namespace netease_routes

namespace qq_routes {

StandInAnswer profile(const std::string& uin, const std::string& nick) {
  // Here the account id is a quoted string, unlike the number in the NetEase profile.
  return StandInAnswer::json(R"({"code":200,"data":{"profile":{"uin":")" + uin + R"(","nick":")" + nick + R"("}}})");
}

void qr_start(HttpStandIn& server, const std::string& key) {
  server.set("/login/qr/key", StandInAnswer::json(R"({"code":200,"data":{"unikey":")" + key + R"("}})"));
  server.set("/login/qr/create", StandInAnswer::json(R"({"code":200,"data":{"qrimg":"data:image/png;base64,)" +
                                                     base64(tiny_png()) + R"("}})"));
}

void playlist_songs(HttpStandIn& server, int songs, PageFault fault, int from) {
  server.handle("/user/playlist-detail", [=](const RecordedRequest& r) {
    return playlist_page(r, songs, fault, from, [songs](int first, int count) {
      std::string list;
      // The comma depends on the page's first index, not on 0, so a page starting at song 10 does
      // not open with a comma.
      for (int i = first; i < first + count; ++i) list += (i == first ? "" : ",") + qq_song(i);
      // The total is that of the whole playlist on every page, so under PageFault::Empty it still
      // promises songs that the list lacks.
      return R"({"code":200,"total":)" + std::to_string(songs) + R"(,"songs":[)" + list + "]}";
    });
  });
}

void account_playlists(HttpStandIn& server, int playlists, PageFault fault, int from) {
  server.handle("/user/playlist", [=](const RecordedRequest& r) {
    return playlist_page(r, playlists, fault, from, [playlists](int first, int count) {
      Json list = Json::array();
      // Ids follow the position in the whole account, so intact pages never share one: with limit
      // 10, the second page starts at tid 1010 and dirId 210. A fault that rewrites the offset
      // repeats ids instead.
      for (int i = first; i < first + count; ++i)
        list.push_back(Json{{"tid", 1000 + i}, {"dirId", 200 + i}, {"dirName", "歌单" + std::to_string(i)}});
      return Json{{"code", 200}, {"total", playlists}, {"playlist", list}}.dump();
    });
  });
}

}  // namespace qq_routes

}  // namespace corvalen::test

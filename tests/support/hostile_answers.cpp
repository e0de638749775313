#include "support/hostile_answers.h"

#include "application/downloads/downloader.h"
#include "application/import/playlist_share.h"
#include "providers/platform/credentials.h"
#include "providers/platform/netease.h"
#include "providers/platform/qq.h"
#include "providers/platform/xiaoyuzhou.h"
#include "base/paths.h"

#include <stdexcept>

namespace corvalen::test {

namespace pp = providers::platform;

const char* const FORGED_NAME = R"(歌单\n2026-01-01 00:00:00.000 ERROR   [corvalen.forged] 伪造的一行)";

namespace {

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

pp::CredentialStore store() { return pp::CredentialStore(paths::data_dir() / "platform_credentials.json"); }

void save_login(const QString& platform, const QString& token) {
  pp::PlatformCredential c;
  c.platform = platform;
  c.cookie = QStringLiteral("MUSIC_U=x");
  c.token = token;
  c.user_id = QStringLiteral("1");
  c.extra = {{QStringLiteral("refresh_token"), QStringLiteral("r")},
             {QStringLiteral("device_id"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")}};
  store().save(c);
}

QString first_title(const std::vector<pp::TrackMeta>& tracks) {
  if (tracks.empty()) throw std::runtime_error("no track");
  return tracks.front().title;
}

QString first_name(const std::vector<pp::PlaylistMeta>& lists) {
  if (lists.empty()) throw std::runtime_error("no playlist");
  return lists.front().name;
}

// A provider of an API server at `base`, logged in on `platform`, that never pauses between tries.
template <class Provider, class Options>
Provider api_provider(const char* platform, const std::string& base, double timeout) {
  save_login(QString::fromLatin1(platform), {});
  Options o;
  o.timeout = timeout;
  o.seams.sleep = [](double) {};
  return Provider(QString::fromStdString(base), store(), o);
}

}  // namespace

const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
      {"nesting 100,000 levels", [](const auto&) { return StandInAnswer::json(deep(100000)); }, false},
      {"endless body",
       [](const auto&) {
         StandInAnswer a = StandInAnswer::json(R"({"code":200,"songs":[)");
         a.body += std::string(64 * 1024, ' ');
         a.endless = true;
         return a;
       },
       false},
      {"trickle of a byte every 0.4 s",
       [](const auto& page) {
         StandInAnswer a = StandInAnswer::json(page("歌单"));
         a.chunk_bytes = 1;
         a.chunk_delay_s = 0.4;
         return a;
       },
       false},
      {"lone surrogate", [](const auto& page) { return StandInAnswer::json(page(R"(歌单\ud83d)")); }, true},
      {"forged log line", [](const auto& page) { return StandInAnswer::json(page(FORGED_NAME)); }, true},
  };
  return cases;
}

void answer_everything(HttpStandIn& server, const StandInAnswer& answer) { server.set("*", answer); }

std::vector<Reader> platform_readers() {
  const auto song_page = [](const char* list_key, const char* id_key) {
    return [list_key, id_key](const std::string& name) {
      return std::string(R"({"code":200,")") + list_key + R"(":[{")" + id_key + R"(":1,"mid":"m1","name":")" + name +
             R"(","ar":[{"name":"a"}],"singer":[{"name":"a"}],"al":{"name":"b"},"dt":1000}],"data":{"songlist":[]}})";
    };
  };
  return {
      {"NetEase tracks", song_page("songs", "id"),
       [](const std::string& base, double timeout) {
         auto p = api_provider<pp::NeteaseProvider, pp::netease::NeteaseOptions>("netease", base, timeout);
         return first_title(p.list_tracks(QStringLiteral("8"), 0, 100));
       }},
      {"NetEase playlists",
       [](const std::string& name) {
         return R"({"code":200,"playlist":[{"id":9,"name":")" + name + R"(","trackCount":1,"creator":{"userId":1}}]})";
       },
       [](const std::string& base, double timeout) {
         auto p = api_provider<pp::NeteaseProvider, pp::netease::NeteaseOptions>("netease", base, timeout);
         return first_name(p.list_playlists(0, 50));
       }},
      {"QQ Music tracks", song_page("songs", "id"),
       [](const std::string& base, double timeout) {
         auto p = api_provider<pp::QQMusicProvider, pp::qq::QQMusicOptions>("qq", base, timeout);
         return first_title(p.list_tracks(QStringLiteral("8"), 0, 100));
       }},
      {"Xiaoyuzhou",
       [](const std::string& name) { return R"({"data":[{"pid":"p1","title":")" + name + R"(","episodeCount":1}]})"; },
       [](const std::string& base, double timeout) {
         save_login(QStringLiteral("xiaoyuzhou"), QStringLiteral("acc"));
         pp::xiaoyuzhou::XiaoyuzhouOptions o;
         o.timeout = timeout;
         o.auth_base_url = QString::fromStdString(base);
         pp::XiaoyuzhouProvider p(QString::fromStdString(base), store(), o);
         return first_name(p.list_playlists(0, 50));
       }},
      {"downloader look-up",
       [](const std::string& name) {
         return R"({"code":200,"data":[{"url":"http://cdn.example/)" + name + R"(.mp3","type":"mp3","br":320000}]})";
       },
       [](const std::string& base, double timeout) {
         application::TrackDownloaderOptions o;
         o.timeout = timeout;
         o.sleep = [](double) {};
         application::TrackDownloader d(QString::fromStdString(base), std::nullopt, paths::data_dir() / "dl", o);
         const auto [source, failure] = d._resolve_legacy_http(pp::TrackMeta{.id = QStringLiteral("1")});
         if (failure) throw std::runtime_error(failure->code.toStdString() + ": " + failure->detail.toStdString());
         return source.url;
       }},
      {"share import",
       [](const std::string& name) {
         return R"({"code":200,"playlist":{"id":42,"name":")" + name + R"(","trackIds":[{"id":1}]}})";
       },
       [](const std::string& base, double timeout) {
         const Json answer = application::playlist_share::_get_json(
             QString::fromStdString(base), QStringLiteral("/playlist/detail"), {{QStringLiteral("id"), "42"}}, timeout);
         return QString::fromStdString(answer.at("playlist").at("name").get<std::string>());
       }},
  };
}

}  // namespace corvalen::test

#pragma once
// The numeric song id of a QQ Music song (the id the desktop client's play command names), asked
// of QQ Music's public, anonymous song-detail interface for one text song id. It only queries and
// parses: no credential is read or sent, no client is told anything, nothing is stored. Every
// failure gives an empty text, with one WARNING line naming only the failure's kind.
#include "providers/http_client.h"
#include "providers/platform/official_sites.h"
#include "util/json.h"

#include <QString>
#include <optional>

namespace corvalen::application::qq_song_id {

inline constexpr double DEFAULT_TIMEOUT_S = 4.0;
inline const QString SONG_DETAIL_URL =
    providers::platform::QQ_PUBLIC_API_URL + QStringLiteral("/v8/fcg-bin/fcg_play_single_song.fcg");

struct Options {
  double timeout = DEFAULT_TIMEOUT_S;  // the connection and every wait for data
  QString song_detail_url = SONG_DETAIL_URL;
  http::Fetch fetch{};  // empty: the program's HTTP client
};

// The numeric id as digits, or "" (a song id that fails the id rule is never sent). Blocks the
// calling thread for the one request.
QString fetch_qq_numeric_id(const std::optional<QString>& song_mid, const Options& options = {});
// The `id` of the first element of the answer's `data`, when it is digits; else "".
QString parse_qq_numeric_id(const Json& payload);

}  // namespace corvalen::application::qq_song_id

namespace corvalen::application {
using qq_song_id::fetch_qq_numeric_id;
using qq_song_id::parse_qq_numeric_id;
}  // namespace corvalen::application

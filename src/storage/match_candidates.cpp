/*
 * Reads the whole tracks table in one query and reduces each row to a candidate keyed by the
 * track's id.
 */
#include "storage/match_candidates.h"

#include "domain/display.h"

namespace corvalen::storage {

std::vector<domain::MatchCandidate> load_candidates(Connection& conn) {
  std::vector<domain::MatchCandidate> out;
  const auto rows = conn.query("SELECT id, title, artist, artists_json, duration_ms FROM tracks");
  out.reserve(rows.size());
  for (const auto& row : rows) {
    domain::MatchCandidate c;
    c.key = row["id"].to_int();
    c.title = row["title"].to_text();
    c.artist = row["artist"].to_text();
    // Optional text keeps a NULL artists_json apart from an empty string until the parser sees it.
    c.artists = domain::parse_artists_json(row["artists_json"].to_optional_text());
    c.duration_ms = row["duration_ms"].to_int();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace corvalen::storage

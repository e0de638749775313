/*
 * Checks how stored library tracks become match candidates: rows go in through plain SQL,
 * load_candidates reads them back, and each candidate is compared with its row. The cases
 * concentrate on the JSON artist list, which may be malformed and must still yield a candidate.
 */
#include "storage/match_candidates.h"

#include "support/temp_appdata.h"

#include <gtest/gtest.h>

namespace corvalen::storage {
namespace {

TEST(MatchCandidates, OneCandidatePerLibraryTrack) {
  test::TempAppData appdata;
  auto conn = connect(appdata.file("corvalen.db"));
  EXPECT_TRUE(load_candidates(*conn).empty());

  struct Case {
    const char* artists_json;
    QStringList artists;
  };
  // Names are trimmed before duplicates are dropped, so the padded and the plain 周杰伦 leave one. A
  // bare JSON string counts as a list of one, while an object or unparsable text gives no names.
  const std::vector<Case> cases = {
      {"[]", {}},
      {"not json", {}},
      {R"([" 周杰伦 ", "周杰伦", "", null, "费玉清"])", {"周杰伦", "费玉清"}},
      {R"("Solo")", {"Solo"}},
      {R"({"a": 1})", {}},
  };
  conn->execute("INSERT INTO music_sources (id, provider, root_path) VALUES (1, 'local', '/m')");
  long long id = 10;
  for (const auto& c : cases) {
    conn->execute(
        "INSERT INTO tracks (id, source_id, path, format, size, sha256, title, artist, artists_json, duration_ms) "
        "VALUES (?, 1, ?, '.mp3', 1, 'x', ?, 'Main', ?, ?)",
        {id, QString("/m/%1").arg(id), QString("T%1").arg(id), c.artists_json, id == 10 ? 0LL : id * 1000});
    ++id;
  }
  conn->commit();

  auto candidates = load_candidates(*conn);
  EXPECT_FALSE(conn->in_transaction());
  ASSERT_EQ(candidates.size(), cases.size());
  // Sorting by key lines candidates up with cases: ids were handed out from 10, so cases[2]
  // belongs to key 12 with duration 12000.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = candidates[i];
    const int64_t key = 10 + static_cast<int64_t>(i);
    EXPECT_EQ(c.key, key);
    EXPECT_EQ(c.title, QString("T%1").arg(key));
    EXPECT_EQ(c.artist, "Main");
    EXPECT_EQ(c.artists, cases[i].artists) << cases[i].artists_json;
    EXPECT_EQ(c.duration_ms, key == 10 ? 0 : key * 1000);
  }
}

}  // namespace
}  // namespace corvalen::storage

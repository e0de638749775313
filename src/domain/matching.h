#pragma once
// Which local library track stands for each entry of a platform playlist: equal normalised
// titles, artist containment, durations within a tolerance, one track per entry, greedily in
// entry order.
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvalen::domain {

inline constexpr int64_t DURATION_TOLERANCE_MS = 2000;

// One library track offered for matching.
struct MatchCandidate {
  int64_t key = 0;  // the library track id
  QString title{};
  QString artist{};
  QStringList artists{};
  int64_t duration_ms = 0;  // 0 or less: unknown

  // The non-blank entries of `artists` as they are; else `artist` alone when it is not empty.
  QStringList artist_names() const;
  bool operator==(const MatchCandidate&) const = default;
};

// Anything that can be matched (platform track records, stored entry payloads) reduced to the
// three values matching reads.
struct MatchSubject {
  QString title{};
  QString artist{};  // may hold several names joined by separators or a featuring marker
  int64_t duration_ms = 0;
};

template <class T>
MatchSubject as_match_subject(const T& s) {
  return MatchSubject{s.title, s.artist, static_cast<int64_t>(s.duration_ms)};
}

// Subject index (position in the subjects given) -> key of the chosen candidate; matched
// subjects only, in subject order.
using MatchResult = std::map<int, int64_t>;

// NFKC, runs of white space to one blank, trimmed, full case folding. Absent gives "".
QString normalize_text(const QString& value);
QString normalize_text(const std::optional<QString>& value);
QString normalize_title(const QString& title);
QString normalize_title(const std::optional<QString>& title);
// The artist text split at separators and featuring markers, normalised, without empties or
// repeats, in order of first appearance.
QStringList split_artists(const QString& raw);
QStringList split_artists(const std::optional<QString>& raw);
bool artist_matches(const QString& platform_artist, const QStringList& local_artists);
bool artist_matches(const std::optional<QString>& platform_artist, const QStringList& local_artists);
// Absent counts as 0 and a fraction is cut toward zero; an unknown (0 or less) or unreadable
// duration never vetoes.
bool duration_matches(std::optional<double> local_ms, std::optional<double> platform_ms,
                      int64_t tolerance_ms = DURATION_TOLERANCE_MS);

namespace detail {
// Smaller is better: the distance of two known durations, DURATION_TOLERANCE_MS + 1 otherwise.
int64_t duration_rank(const MatchCandidate& candidate, const MatchSubject& subject);
}  // namespace detail

// Greedy one-to-one matching in subject order; keys in `used` are never chosen.
MatchResult match_entries(const std::vector<MatchSubject>& subjects, const std::vector<MatchCandidate>& candidates,
                          const QSet<int64_t>& used = {});

template <class Range>
requires(!std::is_same_v<Range, std::vector<MatchSubject>>) MatchResult
    match_entries(const Range& subjects, const std::vector<MatchCandidate>& candidates,
                  const QSet<int64_t>& used = {}) {
  std::vector<MatchSubject> s;
  for (const auto& x : subjects) s.push_back(as_match_subject(x));
  return match_entries(s, candidates, used);
}

// (matched, unmatched) from the two sizes alone.
inline std::pair<int, int> match_counts_of(qsizetype subjects, const MatchResult& matches) {
  const int matched = static_cast<int>(matches.size());
  return {matched, std::max(0, static_cast<int>(subjects) - matched)};
}
template <class Range>
std::pair<int, int> match_counts(const Range& subjects, const MatchResult& matches) {
  return match_counts_of(static_cast<qsizetype>(std::size(subjects)), matches);
}

}  // namespace corvalen::domain

/*
 * Pairs playlist entries with library tracks by comparing normalised text. Titles and artist names
 * pass through normalize_text first, so that the equality and containment tests see one spelling.
 * match_entries groups the candidates by normalised title, filters a group by artist and duration,
 * and gives the entry the best-ranked key still free. A key taken by an earlier entry is gone for
 * later ones, so the order of the subjects can change the result. Calls share nothing but the
 * separator patterns, which are held per thread.
 */
#include "domain/matching.h"

#include "util/text.h"

#include <QHash>
#include <QRegularExpression>
#include <cmath>
#include <cstdlib>

namespace corvalen::domain {
namespace {

// White space of the matcher: general category Zs or bidirectional class WS, B or S.
const QString WHITE_CLASS = QStringLiteral(
    "[\\x{0009}-\\x{000D}\\x{001C}-\\x{0020}\\x{0085}\\x{00A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]");

const QRegularExpression& artist_sep() {
  // One per thread: matching may run on several threads at once.
  thread_local const QRegularExpression re(QStringLiteral("[、,，/&;；+＋]+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

// White space is required on both sides of the marker, so "Daft Punk" is not cut at its "ft".
const QRegularExpression& feat_sep() {
  // One per thread: matching may run on several threads at once.
  thread_local const QRegularExpression re(
      WHITE_CLASS + QStringLiteral("+(?:feat\\.?|ft\\.?|featuring)") + WHITE_CLASS + QStringLiteral("+"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

// The same set as WHITE_CLASS, for the ASCII range.
bool is_ascii_white(char16_t c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

bool is_ascii(const QString& s) {
  for (QChar c : s)
    if (c.unicode() >= 0x80) return false;
  return true;
}

// NFKC and case folding leave ASCII text as it is, apart from upper-case letters.
QString normalize_ascii(const QString& s) {
  QString out(QLatin1String(""));  // never null, also for empty input
  out.reserve(s.size());
  bool pending_blank = false;
  for (QChar qc : s) {
    char16_t c = qc.unicode();
    if (is_ascii_white(c)) {
      // A blank is only noted here and written before the next visible character, which drops
      // leading and trailing white space: "  A  b " gives "a b".
      pending_blank = !out.isEmpty();
      continue;
    }
    if (pending_blank) out.append(QLatin1Char(' '));
    pending_blank = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + ('a' - 'A'));
    out.append(QChar(c));
  }
  return out;
}

// Works on UTF-32, so that a character stored as a surrogate pair is tested as one. Blanks are
// held back as in normalize_ascii.
QString collapse_white(const QString& s) {
  std::u32string out;
  bool pending_blank = false;
  for (char32_t c : text::to_u32(s)) {
    if (text::is_white(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return text::from_u32(out);
}

QStringList normalized_local_names(const QStringList& local_artists) {
  QStringList out;
  for (const QString& a : local_artists) {
    QString n = normalize_text(a);
    // An empty name is contained in every string, so names_match would take it as a match for
    // anything.
    if (!n.isEmpty()) out.append(n);
  }
  return out;
}

// One pair is enough, and containment counts in both directions: "queen" matches "queen & adam
// lambert". Two empty lists match, while a single empty one does not.
bool names_match(const QStringList& platform, const QStringList& local) {
  if (platform.isEmpty() && local.isEmpty()) return true;
  if (platform.isEmpty() || local.isEmpty()) return false;
  for (const QString& p : platform)
    for (const QString& l : local)
      if (l.contains(p) || p.contains(l)) return true;
  return false;
}

}  // namespace

QString normalize_text(const QString& value) {
  if (is_ascii(value)) return normalize_ascii(value);
  // NFKC runs first because it can itself produce blanks, which the collapsing step then has to
  // see.
  return text::casefold(collapse_white(text::nfkc(value)));
}

QString normalize_text(const std::optional<QString>& value) { return normalize_text(value.value_or(QString())); }

QString normalize_title(const QString& title) { return normalize_text(title); }
QString normalize_title(const std::optional<QString>& title) { return normalize_text(title); }

QStringList split_artists(const std::optional<QString>& raw) { return split_artists(raw.value_or(QString())); }

QStringList split_artists(const QString& raw) {
  if (raw.isEmpty()) return {};
  // Normalised as a whole before the split, so that compatibility forms of the separators and
  // markers are recognised. Markers then become "/", and one split serves both: "A feat. B & A"
  // gives "a", "b".
  QString s = text::nfkc(raw);
  s.replace(feat_sep(), QStringLiteral("/"));
  QStringList out;
  QSet<QString> seen;
  for (const QString& piece : s.split(artist_sep())) {
    QString n = normalize_text(piece);
    if (n.isEmpty() || seen.contains(n)) continue;
    seen.insert(n);
    out.append(n);
  }
  return out;
}

// Only the platform text is split. A local name such as "A & B" stays whole and is still found
// through containment.
bool artist_matches(const QString& platform_artist, const QStringList& local_artists) {
  return names_match(split_artists(platform_artist), normalized_local_names(local_artists));
}

bool artist_matches(const std::optional<QString>& platform_artist, const QStringList& local_artists) {
  return artist_matches(platform_artist.value_or(QString()), local_artists);
}

bool duration_matches(std::optional<double> local_ms, std::optional<double> platform_ms, int64_t tolerance_ms) {
  const double l = local_ms.value_or(0.0);
  const double p = platform_ms.value_or(0.0);
  // Without this test a NaN would fail the comparison at the end and veto the match.
  if (!std::isfinite(l) || !std::isfinite(p)) return true;
  const double lw = std::trunc(l), pw = std::trunc(p);
  if (lw <= 0 || pw <= 0) return true;
  // A negative tolerance acts as 0. With 2000, lengths of 200000 and 202000.9 match, because the
  // fraction is already cut.
  return std::fabs(lw - pw) <= static_cast<double>(std::max<int64_t>(0, tolerance_ms));
}

QStringList MatchCandidate::artist_names() const {
  QStringList out;
  for (const QString& a : artists)
    if (!text::strip(a).isEmpty()) out.append(a);
  // An artist of blanks alone is still returned here; normalized_local_names drops it later.
  if (out.isEmpty() && !artist.isEmpty()) out.append(artist);
  return out;
}

namespace detail {

int64_t duration_rank(const MatchCandidate& candidate, const MatchSubject& subject) {
  // An unknown length ranks at 2001, behind the differences of up to 2000 that match_entries
  // accepts, so a candidate with a known, close length wins.
  if (candidate.duration_ms <= 0 || subject.duration_ms <= 0) return DURATION_TOLERANCE_MS + 1;
  return std::llabs(candidate.duration_ms - subject.duration_ms);
}

}  // namespace detail

MatchResult match_entries(const std::vector<MatchSubject>& subjects, const std::vector<MatchCandidate>& candidates,
                          const QSet<int64_t>& used) {
  MatchResult result;
  if (subjects.empty()) return result;

  // Candidates by normalised title, each list in input order. A candidate with an empty title
  // can never equal a subject's title, which must not be empty.
  QHash<QString, std::vector<size_t>> by_title;
  by_title.reserve(static_cast<qsizetype>(candidates.size()));
  for (size_t i = 0; i < candidates.size(); ++i) {
    QString t = normalize_title(candidates[i].title);
    if (!t.isEmpty()) by_title[t].push_back(i);
  }
  // Artist names are normalised only for candidates whose title some subject has.
  std::vector<std::optional<QStringList>> local_names(candidates.size());

  // A copy, so that the caller's set stays unchanged while the keys chosen here are added.
  QSet<int64_t> taken = used;
  for (size_t index = 0; index < subjects.size(); ++index) {
    const MatchSubject& subject = subjects[index];
    const QString title = normalize_title(subject.title);
    if (title.isEmpty()) continue;
    auto bucket = by_title.constFind(title);
    if (bucket == by_title.cend()) continue;
    const QStringList platform = split_artists(subject.artist);

    std::optional<std::pair<int64_t, int64_t>> best;
    for (size_t ci : *bucket) {
      const MatchCandidate& c = candidates[ci];
      if (taken.contains(c.key)) continue;
      // Filled at first need and kept, since several subjects may share a title.
      if (!local_names[ci]) local_names[ci] = normalized_local_names(c.artist_names());
      if (!names_match(platform, *local_names[ci])) continue;
      if (!duration_matches(static_cast<double>(c.duration_ms), static_cast<double>(subject.duration_ms))) continue;
      // Pairs compare by distance first and key second: (500, 3) beats (500, 7), so a tie goes to
      // the smaller key whatever the input order.
      std::pair<int64_t, int64_t> rank{detail::duration_rank(c, subject), c.key};
      if (!best || rank < *best) best = rank;
    }
    if (best) {
      taken.insert(best->second);
      result.emplace(static_cast<int>(index), best->second);
    }
  }
  return result;
}

}  // namespace corvalen::domain

// match_entries for one large playlist against a large library.
#include "domain/matching.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace corvalen::domain;

namespace {

// Times match_entries() on playlist entries and library tracks put together from small word and
// artist lists. data() makes both sides once from a seeded generator, first the tracks, then the
// entries, of which every other one is a changed copy of a track; the timed case only reads them.
// The words mix Chinese, full-width and Latin text, so the titles are not all of one script.
const QStringList WORDS = {QString::fromUtf8("晴天"),
                           QString::fromUtf8("夜曲"),
                           QString::fromUtf8("告白"),
                           QString::fromUtf8("气球"),
                           QString::fromUtf8("稻香"),
                           QString::fromUtf8("ＬＯＶＥ"),
                           "Love",
                           "Night",
                           "Rain",
                           "City",
                           "Blue",
                           "Dream",
                           "Star",
                           "Fire",
                           "Heart",
                           "(Live)",
                           "Remix",
                           "Song",
                           QString::fromUtf8("Straße"),
                           QString::fromUtf8("海"),
                           QString::fromUtf8("风"),
                           QString::fromUtf8("光"),
                           "Home",
                           "Road"};
const QStringList ARTISTS = {QString::fromUtf8("周杰伦"),
                             QString::fromUtf8("五月天"),
                             QString::fromUtf8("陈奕迅"),
                             "Taylor",
                             "Adele",
                             "Coldplay",
                             QString::fromUtf8("ＡＢＣ"),
                             "Daft Punk",
                             QString::fromUtf8("林俊杰"),
                             "Queen"};

// One to three words, then a number from 0 to 399 right after the last, as in Love Rain17. About a
// third of the titles have one word, and 24 words with 400 numbers give only 9,600 of those, so
// many of the 50,000 tracks share a title.
QString random_title(std::mt19937& rng) {
  QString t;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    if (i) t += ' ';
    t += WORDS[static_cast<qsizetype>(rng() % WORDS.size())];
  }
  return t + QString::number(rng() % 400);
}

struct Data {
  std::vector<MatchSubject> subjects;
  std::vector<MatchCandidate> candidates;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    // The fixed seed gives the same data in each run. One more rng() call anywhere shifts every
    // draw after it, and times from before and after such a change no longer compare.
    std::mt19937 rng(7);
    for (int64_t key = 1; key <= 50000; ++key) {
      MatchCandidate c;
      c.key = key;
      c.title = random_title(rng);
      c.artist = ARTISTS[static_cast<qsizetype>(rng() % ARTISTS.size())];
      c.artists = {c.artist};
      // About one track in ten gets duration 0; the others run from 120,000 to 359,999 ms.
      c.duration_ms = rng() % 10 == 0 ? 0 : 120000 + static_cast<int64_t>(rng() % 240000);
      out.candidates.push_back(c);
    }
    for (int i = 0; i < 2000; ++i) {
      if (i % 2 == 0) {  // half of the entries stand for a library track
        const MatchCandidate& c = out.candidates[rng() % out.candidates.size()];
        // The copy differs in case, artist text and length: a track of 200,000 ms becomes an entry
        // of 200,500. toUpper() also makes STRASSE of Straße, so a plain comparison of the titles
        // would miss it.
        out.subjects.push_back({c.title.toUpper(), c.artist + " feat. X", c.duration_ms + 500});
      } else {
        out.subjects.push_back({random_title(rng), ARTISTS[static_cast<qsizetype>(rng() % ARTISTS.size())],
                                120000 + static_cast<int64_t>(rng() % 240000)});
      }
    }
    return out;
  }();
  return d;
}

void BM_MatchEntries_2000x50000(benchmark::State& state) {
  const Data& d = data();
  size_t matched = 0;
  for (auto _ : state) {
    MatchResult m = match_entries(d.subjects, d.candidates);
    matched = m.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_MatchEntries_2000x50000)->Unit(benchmark::kMillisecond);

}  // namespace

// What the parse of an answer from outside holds in memory and how long it takes: the services'
// own answers at their sizes (tests/support/realistic_answers.h) and the floods the bound is there
// for, and answers read with their invalid bytes replaced. Each case reports the answer's bytes,
// the peak of the heap the parse and the document's end took (every block operator new handed
// out, counted as the allocator rounds it) and the bound's estimate of that peak, both as multiples of the answer's
// bytes, and whether the bound lets it through. The bound's factor (OUTSIDE_JSON_FACTOR) is set from these figures:
// above every service's answer, below what the floods would take. The keys that pile up under a fixed hash
// (clustered_keys) show that the index hashes alike for any keys.
//   scripts/bench outside_json
#include "support/hostile_answers.h"
#include "support/realistic_answers.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

std::size_t chunk(void* p) { return malloc_usable_size(p) + 8; }

void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = heap_now.fetch_add(chunk(p), std::memory_order_relaxed) + chunk(p);
  std::size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  heap_now.fetch_sub(chunk(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

using namespace corvalen;

namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

std::string repeated(const std::string& head, const std::string& item, std::size_t bytes, const std::string& tail) {
  std::string out = head;
  while (out.size() + item.size() + tail.size() + 1 < bytes) out += (out.size() > head.size() ? "," : "") + item;
  return out + tail;
}

// The answer with one byte of its first text of songs made invalid.
std::string with_invalid_byte(std::string answer) {
  answer[answer.find("歌曲名称")] = '\xff';
  return answer;
}

struct Answer {
  const char* name;
  std::function<std::string()> body;
  InvalidUtf8 invalid = InvalidUtf8::Refused;
};

const std::vector<Answer>& answers() {
  using namespace corvalen::test;
  static const std::vector<Answer> list = {
      {"NetEase page of 1,000 songs", [] { return netease_songs_answer(0, 1000); }},
      {"NetEase page of 2,000 songs", [] { return netease_songs_answer(0, 2000); }},
      {"NetEase page just under 8 MiB", [] { return netease_songs_answer(0, netease_songs_within(8 * MIB - 4096)); }},
      {"NetEase playlist detail of 10,000 tracks", [] { return netease_detail_answer(10000); }},
      {"NetEase playlist detail just under 32 MiB", [] { return netease_detail_answer(24500); }},
      {"NetEase playlist detail of 10,000 small ids", [] { return netease_small_ids_detail(10000); }},
      {"NetEase playlist detail of 30,000 small ids", [] { return netease_small_ids_detail(30000); }},
      {"QQ Music 5,000 songs in one answer", [] { return qq_songs_answer(0, 5000); }},
      {"QQ Music just under 8 MiB",
       [] { return qq_songs_answer(0, items_within(8 * MIB - 4096, qq_song(9999).size())); }},
      {"Xiaoyuzhou 15 episodes", [] { return xiaoyuzhou_episodes_answer(0, 15, false); }},
      {"Xiaoyuzhou 2,000 episodes in one answer", [] { return xiaoyuzhou_episodes_answer(0, 2000, true); }},
      {"Xiaoyuzhou just under 16 MiB", [] { return xiaoyuzhou_episodes_answer(0, 3700, true); }},
      {"flood: 8 MiB of empty objects", [] { return repeated("[", "{}", 8 * MIB, "]"); }},
      {"flood: 8 MiB of empty arrays", [] { return repeated("[", "[]", 8 * MIB, "]"); }},
      {"flood: 8 MiB of zeros", [] { return repeated("[", "0", 8 * MIB, "]"); }},
      {"flood: 8 MiB of fractions", [] { return repeated("[", "1.5", 8 * MIB, "]"); }},
      {"flood: 8 MiB of literals", [] { return repeated("[", "true", 8 * MIB, "]"); }},
      {"flood: 8 MiB of pairs of numbers", [] { return repeated("[", "[1,2]", 8 * MIB, "]"); }},
      {"8 MiB of pairs of numbers with blanks", [] { return repeated("[", "[1,2]          ", 8 * MIB, "]"); }},
      {"8 MiB of blanks in one array", [] { return "[" + std::string(8 * MIB, ' ') + "]"; }},
      {"flood: 8 MiB of empty texts", [] { return repeated("[", "\"\"", 8 * MIB, "]"); }},
      {"flood: 8 MiB of one-letter keys", [] { return repeated("{", "\"a\":0", 8 * MIB, "}"); }},
      {"flood: 10^5 short keys", [] { return test::object_of(test::clustered_keys(100000, 1, 1)); }},
      {"10^5 keys of a real answer's length",
       [] { return test::object_of(test::clustered_keys(100000, 1, 1, {}, "member-name-of-a-real-answer-")); }},
      {"10^5 such keys chosen against a guessed index hash",
       [] {
         return test::object_of(
             test::clustered_keys(100000, std::size_t{1} << 18, 1024, {}, "member-name-of-a-real-answer-"));
       }},
      {"one text of 15.9 MiB", [] { return "{\"title\":\"" + std::string(15900000, 'a') + "\"}"; }},
      {"one text of 7.9 MiB in escapes", [] { return "[\"" + repeated("", "\\u0041", 7900000, "") + "\"]"; }},
      {"QQ Music just under 8 MiB, one invalid byte, replaced",
       [] { return with_invalid_byte(qq_songs_answer(0, items_within(8 * MIB - 4096, qq_song(9999).size()))); },
       InvalidUtf8::Replaced},
      {"one text of 6 MiB, every other byte invalid, replaced",
       [] { return "[\"" + std::string(3 * MIB, 'a') + std::string(3 * MIB, '\xff') + "\"]"; }, InvalidUtf8::Replaced},
      {"8 MiB of short texts of invalid bytes, replaced",
       [] { return repeated("[", "\"\xff\xfe\xff\"       ", 8 * MIB, "]"); }, InvalidUtf8::Replaced},
  };
  return list;
}

void BM_OutsideJson(benchmark::State& state, std::size_t index) {
  const std::string body = answers()[index].body();
  bool parsed = false;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = heap_now.load();
    heap_peak.store(before);
    try {
      const Json doc = parse_outside_json(body, answers()[index].invalid);
      parsed = true;
      benchmark::DoNotOptimize(doc.size());
    } catch (const DecodeError&) {
      parsed = false;
    }
    peak = heap_peak.load() - before;
  }
  const double bytes = static_cast<double>(body.size());
  state.counters["MiB"] = bytes / MIB;
  // The answer itself is the caller's: the bound counts it, the heap peak above does not.
  state.counters["heap_peak_x"] = (static_cast<double>(peak) + bytes) / bytes;
  state.counters["estimate_x"] = static_cast<double>(outside_json_peak(body, answers()[index].invalid)) / bytes;
  // An answer read with its invalid bytes replaced may hold itself beside its mended copy on top.
  const bool mended = answers()[index].invalid == InvalidUtf8::Replaced && !text::is_valid_utf8(body);
  state.counters["bound_x"] = static_cast<double>(outside_json_limit(body.size()) + (mended ? body.size() : 0)) / bytes;
  state.counters["parsed"] = parsed ? 1 : 0;
}

const bool registered = [] {
  for (std::size_t i = 0; i < answers().size(); ++i)
    benchmark::RegisterBenchmark(answers()[i].name, BM_OutsideJson, i)->Unit(benchmark::kMillisecond)->Iterations(3);
  return true;
}();

}  // namespace

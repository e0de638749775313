// The object type of the program's documents against nlohmann's own ordered object, operation by
// operation; its index's keyed hash; and the bound on the memory of an answer from outside.
#include "util/errors.h"
#include "util/json.h"
#include "support/hostile_answers.h"
#include "support/qt_print.h"
#include "support/realistic_answers.h"
#include "util/keyed_hash.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvalen {
namespace {

// The same operations on both kinds of object, a few thousand of them, keys drawn from a pool
// small enough that objects grow past the linear size, shrink again and meet their keys again.
TEST(JsonObject, BehavesAsAnOrderedObjectThroughEveryOperation) {
  std::mt19937 random(43);
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) pool.push_back("key" + std::to_string(i * 7919 % 1000));
  Json ours = Json::object();
  nlohmann::ordered_json theirs = nlohmann::ordered_json::object();
  for (int step = 0; step < 5000; ++step) {
    const std::string& key = pool[random() % pool.size()];
    const int value = int(random() % 100);
    switch (random() % 7) {
      case 0:
      case 1:
        ours[key] = value;
        theirs[key] = value;
        break;
      case 2: EXPECT_EQ(ours.erase(key), theirs.erase(key)) << key; break;
      case 3:
        ours.emplace(key, value);
        theirs.emplace(key, value);
        break;
      case 4: {
        const bool found = theirs.contains(key);
        EXPECT_EQ(ours.contains(key), found) << key;
        EXPECT_EQ(std::as_const(ours).count(key), theirs.count(key)) << key;
        if (found) {
          EXPECT_EQ(std::as_const(ours).at(key), Json(theirs.at(key).get<int>())) << key;
        }
        break;
      }
      case 5: {  // erase through an iterator, as a filter over the members does
        auto it = ours.find(key);
        auto their = theirs.find(key);
        ASSERT_EQ(it == ours.end(), their == theirs.end()) << key;
        if (it != ours.end()) {
          ours.erase(it);
          theirs.erase(their);
        }
        break;
      }
      case 6: {  // a copy keeps every member findable, and compares equal
        const Json copy = ours;
        EXPECT_EQ(copy, ours);
        for (const auto& [k, v] : theirs.items()) EXPECT_EQ(copy.at(k), Json(v.get<int>())) << k;
        ours = copy;
        break;
      }
    }
    ASSERT_EQ(ours.dump(), theirs.dump()) << "step " << step;
  }
}

// Writers that know their keys are unique append to the member list directly; every member stays
// findable, before and after the next insertion by key.
TEST(JsonObject, MembersAppendedToTheListAreFound) {
  Json doc = Json::object();
  for (int i = 0; i < 20; ++i) doc["m" + std::to_string(i)] = i;
  auto& members = static_cast<Json::object_t::Container&>(doc.get_ref<Json::object_t&>());
  for (int i = 20; i < 40; ++i) members.emplace_back("m" + std::to_string(i), i);
  EXPECT_EQ(std::as_const(doc).at("m39"), 39);
  doc["m40"] = 40;
  doc["m25"] = -25;
  EXPECT_EQ(doc.size(), 41u);
  for (int i = 0; i <= 40; ++i) EXPECT_EQ(doc.at("m" + std::to_string(i)), i == 25 ? -25 : i) << i;
}

// A key given twice keeps its first place and its last value, as an ordered object reads it.
TEST(JsonObject, RepeatedKeysInADocument) {
  std::string big = "{";
  for (int i = 0; i < 50; ++i) big += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  big.back() = '}';
  EXPECT_EQ(parse_json(big).dump(), nlohmann::ordered_json::parse(big).dump());
  EXPECT_EQ(parse_json(R"({"b":1,"a":2,"b":3})").dump(), R"({"b":3,"a":2})");
}

std::string repeated(const std::string& head, const std::string& item, int n, const std::string& tail) {
  std::string out = head;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + tail;
}

// The index's hash is SipHash-1-3, as OpenSSL computes it, under each key and for every length
// of the last, partial block.
TEST(KeyedHash, IsSipHash13) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t size = 8;
  unsigned c_rounds = 1, d_rounds = 3;
  std::mt19937_64 random(7);
  std::string text;
  for (int length = 0; length <= 40; ++length) {
    const HashKey key{random(), random()};
    unsigned char raw_key[16];
    for (int i = 0; i < 8; ++i) {
      raw_key[i] = static_cast<unsigned char>(key.k0 >> (8 * i));
      raw_key[8 + i] = static_cast<unsigned char>(key.k1 >> (8 * i));
    }
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_uint("c-rounds", &c_rounds),
                           OSSL_PARAM_construct_uint("d-rounds", &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char out[8];
    std::size_t out_length = 0;
    ASSERT_TRUE(EVP_MAC_init(ctx, raw_key, sizeof raw_key, params));
    ASSERT_TRUE(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    ASSERT_TRUE(EVP_MAC_final(ctx, out, &out_length, sizeof out));
    std::uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) expected |= std::uint64_t(out[i]) << (8 * i);
    EXPECT_EQ(keyed_hash(key, text), expected) << length;
    text.push_back(static_cast<char>('a' + length % 26));
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

// Keys that someone who can compute an index's hash sends into one run of slots scatter over the
// table of every other index (as a document from outside meets a fresh one): no more of them
// land in that run than chance would put there. Under a fixed hash all of them would.
TEST(JsonObject, KeysChosenAgainstOneIndexScatterInAnother) {
  constexpr std::size_t SLOTS = std::size_t{1} << 13, RUN = 64, KEYS = 2000;
  const std::vector<std::string> keys = test::clustered_keys(KEYS, SLOTS, RUN);
  const json_detail::IndexHash other;
  std::size_t in_run = 0;
  for (const std::string& key : keys) in_run += (other(key) & (SLOTS - 1)) < RUN;
  // Chance puts about 16 of them there; 64 is more than six standard deviations above.
  EXPECT_LT(in_run, 64u);

  // And a document of such keys is an object like any other.
  const Json doc = parse_outside_json(test::object_of(keys));
  EXPECT_EQ(doc.size(), KEYS);
  for (const std::string& key : keys) EXPECT_EQ(doc.at(key), 0) << key;
}

// An answer's parse may hold eight times its bytes and 1 MiB (up to 3 MiB more for a small one),
// the answer itself, the lexer's buffer and every value counted: the services' real answers pass
// (the densest are NetEase pages of songs with their privileges, and a playlist detail that lists
// only small track ids), floods of small values and long texts of escapes are refused once they
// pass the bound, and the refusal names no text of the answer. Invalid UTF-8 is refused or mended
// as the caller asks.
TEST(Json, OutsideAnswersAreBoundedInMemory) {
  const struct {
    const char* name;
    std::string body;
    bool parses;
  } cases[] = {
      {"a NetEase page of 2,000 songs", test::netease_songs_answer(0, 2000), true},
      {"a NetEase playlist detail of 1,000 tracks", test::netease_detail_answer(1000), true},
      {"500 QQ Music songs", test::qq_songs_answer(0, 500), true},
      {"100 Xiaoyuzhou episodes", test::xiaoyuzhou_episodes_answer(0, 100, true), true},
      {"a NetEase playlist detail of 10,000 small track ids", test::netease_small_ids_detail(10000), true},
      {"a NetEase playlist detail of 30,000 small track ids", test::netease_small_ids_detail(30000), true},
      {"a text of 4 MiB", "[\"" + std::string(std::size_t{4} << 20, 'x') + "\"]", true},
      {"a small flood within the slack", repeated("[", "{}", 1000, "]"), true},
      {"1 MiB of empty objects", repeated("[", "{}", 350000, "]"), false},
      {"1 MiB of empty arrays", repeated("[", "[]", 350000, "]"), false},
      {"6 MiB of zeros", repeated("[", "0", 3000000, "]"), false},
      {"1 MiB of empty texts", repeated("[", R"("")", 260000, "]"), false},
      {"2 MiB of one-letter keys", repeated("{", R"("a":0)", 350000, "}"), false},
  };
  for (const auto& c : cases) {
    QString reason;
    const std::optional<Json> doc = try_parse_outside_json(c.body, &reason);
    EXPECT_EQ(doc.has_value(), c.parses) << c.name << ": " << reason.toStdString();
    if (!c.parses) {
      EXPECT_THROW(parse_outside_json(c.body), OutsideJsonBoundError) << c.name;
      EXPECT_EQ(reason, QStringLiteral("more values than %1 bytes of an answer may hold (over %2 MiB)")
                            .arg(c.body.size())
                            .arg(outside_json_limit(c.body.size()) >> 20))
          << c.name;
    }
  }
  // Stored files are ours: no bound but nesting applies to them.
  EXPECT_NO_THROW(parse_json(repeated("[", "{}", 350000, "]")));

  const std::string cut = "[\"\xE6\xAD\"]";
  EXPECT_THROW(parse_outside_json(cut), DecodeError);
  EXPECT_EQ(parse_outside_json(cut, InvalidUtf8::Replaced).at(0).get<std::string>(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(parse_outside_json(R"(["歌"])", InvalidUtf8::Replaced).at(0).get<std::string>(), "歌");
}

// The answer with one byte of its first song title made invalid (the first byte of "歌").
std::string with_invalid_byte(std::string answer) {
  answer[answer.find("歌曲名称")] = '\xff';
  return answer;
}

// An answer with an invalid byte is held to the bound as the same answer without it: the answer
// kept beside its mended copy is counted, and allowed on top of the bound. A realistic QQ Music
// listing near the 8 MiB cap parses with an invalid byte as without; of answers that grow by a
// tail of zeros, the largest the bound takes is taken with an invalid byte too, and the smallest it
// refuses is refused with one.
TEST(Json, AnInvalidByteMovesNoAnswerAcrossTheBound) {
  const InvalidUtf8 replaced = InvalidUtf8::Replaced;
  const std::string near_cap =
      test::qq_songs_answer(0, test::items_within((std::size_t{8} << 20) - 4096, test::qq_song(9999).size()));
  EXPECT_NO_THROW(parse_outside_json(with_invalid_byte(near_cap), replaced));

  const std::string songs = test::qq_songs_answer(0, 1000);
  const auto padded = [&](std::size_t zeros) {
    std::string doc = songs.substr(0, songs.size() - 1) + R"(,"pad":[)";
    doc.reserve(doc.size() + 2 * zeros + 2);
    for (std::size_t i = 0; i < zeros; ++i) doc += i ? ",0" : "0";
    return doc + "]}";
  };
  const auto taken = [](const std::string& doc) { return outside_json_peak(doc) <= outside_json_limit(doc.size()); };
  std::size_t fits = 0, over = std::size_t{1} << 20;
  ASSERT_TRUE(taken(padded(fits)));
  ASSERT_FALSE(taken(padded(over)));
  while (over - fits > 1) {
    const std::size_t mid = (fits + over) / 2;
    (taken(padded(mid)) ? fits : over) = mid;
  }
  // A little below the largest one taken: the mended copy is a few bytes longer.
  const std::string largest = padded(fits - 16), smallest = padded(over);
  EXPECT_NO_THROW(parse_outside_json(largest));
  EXPECT_NO_THROW(parse_outside_json(with_invalid_byte(largest), replaced));
  EXPECT_THROW(parse_outside_json(smallest), OutsideJsonBoundError);
  EXPECT_THROW(parse_outside_json(with_invalid_byte(smallest), replaced), OutsideJsonBoundError);
  // The answer is in memory beside its copy, and counted so.
  EXPECT_GE(outside_json_peak(with_invalid_byte(largest), replaced), outside_json_peak(largest) + largest.size());
}

// A figure worked out in a child process of its own: the parses it takes leave nothing in this
// process's heap (blocks the allocator keeps for later requests) that a measured child would start
// from and count as its own growth.
std::size_t in_child(const std::function<std::size_t()>& figure) {
  const test::ChildCall call =
      test::run_in_child([&figure]() -> test::MeasuredCall { return [&figure] { return std::to_string(figure()); }; });
  EXPECT_TRUE(call.reported) << call.outcome;
  return call.reported ? std::stoull(call.outcome) : 0;
}

// An array of `item`s, each followed by `blanks` blanks, of about `bytes`.
std::string padded(const std::string& item, std::size_t blanks, std::size_t bytes) {
  const std::string one = item + std::string(blanks, ' ');
  std::string out = "[";
  out.reserve(bytes + one.size() + 2);
  while (out.size() + one.size() + 2 < bytes) out += (out.size() > 1 ? "," : "") + one;
  return out + "]";
}

// An array of `item`s of about `bytes` that sits at its bound: the fewest blanks after each item
// with which it still parses.
std::string at_the_bound(const std::string& item, std::size_t bytes, InvalidUtf8 invalid = InvalidUtf8::Refused) {
  const std::size_t blanks = in_child([&] {
    const auto parses = [&](std::size_t n) {
      const std::string body = padded(item, n, bytes);
      return outside_json_peak(body, invalid) <= outside_json_limit(body.size());
    };
    std::size_t fits = 64, over = 0;
    if (parses(0)) return std::size_t{0};
    while (fits - over > 1) {
      const std::size_t mid = (fits + over) / 2;
      (parses(mid) ? fits : over) = mid;
    }
    return fits;
  });
  return padded(item, blanks, bytes);
}

// What a parse really holds, and taking its document apart afterwards, stays within what the
// bound counted, for every shape of document: floods of numbers, empty containers and empty texts
// are refused once the process holds about the bound; documents that sit at the bound (numbers,
// fractions and pairs of them, texts read with invalid bytes replaced) and the answers that parse
// hold about the estimate of their peak, long texts, a number of millions of digits, the copy with
// its invalid bytes replaced and the lexer's buffers included. Each parse runs in a child process
// of its own, whose peak resident memory (with the answer, which is there before) is the real
// figure. Sanitizers keep freed memory in quarantine and add shadow memory: their peaks say nothing.
TEST(Json, AParseHoldsNoMoreThanItsBoundCounts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak memory means nothing under AddressSanitizer";
#endif
  constexpr std::size_t MIB = std::size_t{1} << 20;
  const InvalidUtf8 replaced = InvalidUtf8::Replaced;
  const struct {
    const char* name;
    std::function<std::string()> body;
    bool parses;
    InvalidUtf8 invalid = InvalidUtf8::Refused;
  } cases[] = {
      {"8 MiB of zeros", [] { return repeated("[", "0", 4 * MIB, "]"); }, false},
      {"8 MiB of fractions", [] { return repeated("[", "1.5", 2 * MIB, "]"); }, false},
      {"8 MiB of empty objects", [] { return repeated("[", "{}", 8 * MIB / 3, "]"); }, false},
      {"8 MiB of empty arrays", [] { return repeated("[", "[]", 8 * MIB / 3, "]"); }, false},
      {"8 MiB of empty texts", [] { return repeated("[", R"("")", 8 * MIB / 3, "]"); }, false},
      {"a text of 8 MiB", [] { return "[\"" + std::string(8 * MIB, 'x') + "\"]"; }, true},
      // Its digits just fill the lexer's buffer, which has doubled from 15 bytes to hold them.
      {"a number of 15 MiB of digits", [] { return "[0." + std::string((15 << 20) - 64, '7') + "]"; }, true},
      {"numbers at the bound", [] { return at_the_bound("12345", 8 * MIB); }, true},
      {"fractions at the bound", [] { return at_the_bound("1.25", 8 * MIB); }, true},
      {"pairs of numbers at the bound", [] { return at_the_bound("[1,2]", 8 * MIB); }, true},
      {"whole numbers beyond 64 bits at the bound",
       [] { return at_the_bound("123456789012345678901234567890", 8 * MIB); }, true},
      {"a text of 6 MiB of invalid bytes", [] { return "[\"" + std::string(6 * MIB, '\xff') + "\"]"; }, false,
       replaced},
      {"a text of 6 MiB, every other byte invalid", [] { return "[\"" + repeated("", "a\xff", 3 * MIB, "") + "\"]"; },
       true, replaced},
      {"texts of invalid bytes at the bound", [=] { return at_the_bound("\"\xff\xfe\xff\"", 8 * MIB, replaced); }, true,
       replaced},
      {"texts cut inside a character at the bound", [=] { return at_the_bound("\"歌\xe6\xad\"", 8 * MIB, replaced); },
       true, replaced},
      {"a NetEase page of 4,000 songs", [] { return test::netease_songs_answer(0, 4000); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.body();
    ASSERT_GT(body.size(), MIB);
    const std::size_t limit = outside_json_limit(body.size());
    const std::size_t counted = c.parses ? in_child([&] { return outside_json_peak(body, c.invalid); }) : limit;
    EXPECT_LE(counted, limit);
    const test::ChildCall call = test::run_in_child([&]() -> test::MeasuredCall {
      // Large blocks go back to the system when freed, whatever the tests before left the
      // allocator's threshold at, and the parse runs on a thread of its own, whose heap holds no
      // free blocks of the work before it that a long text's growing buffers could take and leave
      // behind: the resident peak is then the peak of the blocks the parse holds.
      ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
      return [&] {
        std::string outcome;
        std::thread([&] { outcome = try_parse_outside_json(body, nullptr, c.invalid) ? "parsed" : "refused"; }).join();
        return outcome;
      };
    });
    ASSERT_TRUE(call.reported) << call.outcome;
    EXPECT_EQ(call.outcome, c.parses ? "parsed" : "refused");
    // The answer was in memory before the parse began.
    const double real = call.peak_growth_mib * double(MIB) + double(body.size());
    // The pages the allocator touches beyond the blocks it hands out, and a process's small change.
    EXPECT_LT(real, 1.03 * double(counted) + 2.0 * double(MIB)) << real / double(counted);
  }
}

// Whole numbers keep every digit: up to 2^64 - 1 as numbers; beyond, in an answer from outside,
// as the text of their digits (a double would round them).
TEST(Json, WholeNumbersKeepTheirDigits) {
  const Json doc = parse_outside_json(
      R"([18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809, 1e3, 2.5])");
  EXPECT_EQ(doc.at(0).get<unsigned long long>(), 18446744073709551615ULL);
  EXPECT_EQ(doc.at(1).get<long long>(), std::numeric_limits<long long>::min());
  EXPECT_EQ(doc.at(2), Json("18446744073709551616"));
  EXPECT_EQ(doc.at(3), Json("-9223372036854775809"));
  EXPECT_TRUE(doc.at(4).is_number_float());
  EXPECT_TRUE(doc.at(5).is_number_float());
}

}  // namespace
}  // namespace corvalen

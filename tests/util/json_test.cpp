// The object type of the program's documents against nlohmann's own ordered object, operation by
// operation; and the bound on the memory of an answer from outside.
#include "util/errors.h"
#include "util/json.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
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

// An answer's parse may hold about sixteen times its bytes, at most 32 MiB: real pages pass with
// room to spare, a flood of small values is refused once it passes the bound, and the refusal names
// no text of the answer. Invalid UTF-8 is refused or mended as the caller asks.
TEST(Json, OutsideAnswersAreBoundedInMemory) {
  const std::string song =
      R"({"id":1800001,"name":"歌曲 1","ar":[{"id":1,"name":"歌手甲"},{"id":7,"name":"歌手乙"}],)"
      R"("al":{"id":1,"name":"专辑 1","picUrl":"http://p.example/1.jpg"},"dt":215000,"fee":8,"mv":0,"pop":100,)"
      R"("publishTime":1600000000000,"privilege":{"st":0,"pl":320000,"dl":0,"flag":null,"sp":7,"cp":1}})";
  const struct {
    const char* name;
    std::string body;
    bool parses;
  } cases[] = {
      {"a page of 10,000 songs", repeated(R"({"code":200,"songs":[)", song, 10000, "]}"), true},
      {"ids of 20,000 tracks",
       repeated(
           R"({"trackIds":[)",
           R"({"id":1800000123,"v":25,"t":0,"at":1600000000000,"alg":null,"uid":1,"rcmdReason":"","sc":null,"f":null,"sr":null})",
           20000, "]}"),
       true},
      {"a small flood within the slack", repeated("[", "{}", 1000, "]"), true},
      {"1 MiB of empty objects", repeated("[", "{}", 350000, "]"), false},
      {"1 MiB of empty arrays", repeated("[", "[]", 350000, "]"), false},
      {"6 MiB of zeros", repeated("[", "0", 3000000, "]"), false},
      {"1 MiB of empty texts", repeated("[", R"("")", 260000, "]"), false},
  };
  for (const auto& c : cases) {
    QString reason;
    const std::optional<Json> doc = try_parse_outside_json(c.body, &reason);
    EXPECT_EQ(doc.has_value(), c.parses) << c.name << ": " << reason.toStdString();
    if (!c.parses) {
      EXPECT_EQ(reason, QStringLiteral("more values than %1 bytes of an answer may hold (over %2 MiB)")
                            .arg(c.body.size())
                            .arg(std::min(OUTSIDE_JSON_MAX_BYTES,
                                          OUTSIDE_JSON_FACTOR * c.body.size() + OUTSIDE_JSON_SLACK_BYTES) >>
                                 20))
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

}  // namespace
}  // namespace corvalen

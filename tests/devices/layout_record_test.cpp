/*
 * Checks the device's layout record, layout.json, from both ends: the helpers that clean a path,
 * hash a device id and print a time, the reader with its reasons for refusing a file, and the
 * writer down to its exact bytes. The tests place raw files or call write_layout_file in a
 * temporary DeviceTree and read the result back. Messages, ids and the golden file are compared
 * literally, so changed wording or hashing fails here.
 */
#include "devices/layout_record.h"
#include "devices/layout_test_support.h"
#include "domain/device_data.h"
#include "util/fmt.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::devices;
using corvalen::test::DeviceTree;
namespace stdfs = std::filesystem;

namespace {

// set_layout_clock hands back the clock it replaces and the destructor reinstalls that one, even
// when an ASSERT leaves the test early. A clock that captures a local by reference needs that
// local declared before this guard, because locals are destroyed in reverse order.
struct ScopedLayoutClock {
  explicit ScopedLayoutClock(detail::Clock c) : prev(detail::set_layout_clock(std::move(c))) {}
  ~ScopedLayoutClock() { detail::set_layout_clock(prev); }
  detail::Clock prev;
};

QDateTime at(int h, int m, int s, int offset_s) {
  return QDateTime(QDate(2026, 12, 17), QTime(h, m, s), Qt::OffsetFromUTC, offset_s);
}

}  // namespace

TEST(LayoutRecord, SafeRelNormalisesAndRefusesParentSegments) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Backslashes count as separators, empty and "." segments fall out and outer blanks are trimmed.
  // ".", "/" and "" all end as "", so the result alone cannot tell a chosen root from no choice.
  for (auto c : std::vector<Case>{{"/Music/./Pop/", "Music/Pop"},
                                  {"\\Music\\.\\Pop\\", "Music/Pop"},
                                  {".", ""},
                                  {"/", ""},
                                  {"", ""},
                                  {"  Songs ", "Songs"},
                                  {"a//b", "a/b"},
                                  {"音乐/流行", "音乐/流行"}}) {
    EXPECT_EQ(safe_rel(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
  try {
    // The message shows the separators already turned and the leading one gone, but ".." still
    // there: the segment is refused, not folded away.
    safe_rel("\\a\\..\\b");
    FAIL() << "a parent segment must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("布局路径不能包含 ..: 'a/../b'"));
  }
}

TEST(LayoutRecord, FingerprintAndStamps) {
  EXPECT_EQ(fingerprint("SWIM", 31914983424LL), "fp:0aabe549d8c28ba9");
  EXPECT_EQ(fingerprint(QStringLiteral("游泳"), 0), "fp:60badaa08b4f62d8");
  EXPECT_EQ(iso_seconds(at(17, 26, 52, 8 * 3600)), "2026-12-17T17:26:52+08:00");
  // The offset is -19800 seconds, so the minutes share the sign of the hours. The time of day is
  // printed as it stands, not converted to UTC.
  EXPECT_EQ(iso_seconds(at(1, 2, 3, -(5 * 3600 + 30 * 60))), "2026-12-17T01:02:03-05:30");
  // UTC prints its offset, never "Z" (tests run under TZ=UTC, so local time is UTC too).
  EXPECT_EQ(iso_seconds(QDateTime(QDate(2025, 3, 1), QTime(8, 5, 9), Qt::UTC)), "2025-03-01T08:05:09+00:00");
  EXPECT_TRUE(detail::layout_now().endsWith("+00:00")) << detail::layout_now().toStdString();
}

TEST(LayoutRecord, ReaderReasons) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    bool record;
    const char* reason;
  };
  // No record with an empty reason means there was nothing to read; a refused file gets a reason.
  // schema may be absent, a number, or text that reads as a number once trimmed. kind must match
  // exactly, while the data folder is compared after normalising, so "./.corvalen/" passes as
  // ".corvalen".
  const std::vector<Case> cases{
      {"no file", std::nullopt, false, ""},
      {"empty array", "[]", false, "不是 corvalen layout"},
      {"kind with a blank", R"({"kind": "corvalen-layout "})", false, "不是 corvalen layout"},
      {"schema as text", R"({"kind": "corvalen-layout", "schema": " 2 "})", true, ""},
      {"schema missing", R"({"kind": "corvalen-layout"})", true, ""},
      {"schema fraction", R"({"kind": "corvalen-layout", "schema": 2.7})", true, ""},
      {"schema other text", R"({"kind": "corvalen-layout", "schema": "two"})", false, "schema 非法"},
      {"schema null", R"({"kind": "corvalen-layout", "schema": null})", false, "schema 非法"},
      {"schema list", R"({"kind": "corvalen-layout", "schema": [2]})", false, "schema 非法"},
      {"data folder in normal form", R"({"kind": "corvalen-layout", "roots": {"data": "./.corvalen/"}})", true, ""},
      {"data folder elsewhere", R"({"kind": "corvalen-layout", "roots": {"data": "Data"}})", false,
       "数据目录不受支持: 'Data'"},
      {"data folder outside", R"({"kind": "corvalen-layout", "roots": {"data": "../x"}})", false,
       "数据目录不受支持: '../x'"},
  };
  for (const auto& c : cases) {
    DeviceTree t;
    if (c.bytes) DeviceTree::write(layout_path(t.root), *c.bytes);
    auto [rec, reason] = read_layout_file(t.root);
    EXPECT_EQ(rec.has_value(), c.record) << c.name;
    EXPECT_EQ(reason, QString::fromUtf8(c.reason)) << c.name;
  }
}

TEST(LayoutRecord, ReaderReportsUnreadableFiles) {
  DeviceTree t;
  DeviceTree::dir(layout_path(t.root));  // a folder in the file's place: no record, nothing to say
  EXPECT_EQ(read_layout_file(t.root), std::make_pair(std::optional<Json>(), QString()));

  DeviceTree u;
  // The JSON behind the three-byte UTF-8 mark is valid, so it is the mark that makes the read
  // fail.
  DeviceTree::write(layout_path(u.root), "\xEF\xBB\xBF{\"kind\": \"corvalen-layout\"}");
  auto [rec, reason] = read_layout_file(u.root);
  EXPECT_FALSE(rec);
  EXPECT_TRUE(reason.startsWith("读取失败: ")) << reason.toStdString();

  // A file far beyond any real record is refused instead of being read into memory.
  DeviceTree v;
  DeviceTree::dir(layout_path(v.root).parent_path());
  {
    std::FILE* f = std::fopen(layout_path(v.root).c_str(), "wb");
    ASSERT_TRUE(f);
    // Seeking past the end and then writing one byte gives a file of MAX_DEVICE_JSON_BYTES + 2
    // bytes; the seek alone would not grow it.
    std::fseek(f, static_cast<long>(domain::MAX_DEVICE_JSON_BYTES) + 1, SEEK_SET);
    std::fputc('}', f);
    std::fclose(f);
  }
  auto [big, why] = read_layout_file(v.root);
  EXPECT_FALSE(big);
  EXPECT_TRUE(why.startsWith("读取失败: ")) << why.toStdString();
}

TEST(LayoutRecord, WriterBytesAreFixed) {
  DeviceTree t;
  const stdfs::path base = DeviceTree::dir(t.root / "SWIM 泳");
  ScopedLayoutClock clock([] { return at(17, 26, 52, 8 * 3600); });
  Json legacy = Json::array(
      {Json{{"path", "corvalen"}, {"schema", 1}, {"migrated_at", "2026-12-17T17:26:52+08:00"}, {"action", "renamed"}}});
  const stdfs::path written =
      write_layout_file(fs::Beneath(base), base, "", "/Music/Pop/", fingerprint("SWIM", 31914983424LL), "volume",
                        "auto", {"covers", "scene", "covers"}, legacy, std::nullopt, std::nullopt);
  EXPECT_EQ(written, layout_path(base));
  std::string golden = corvalen::test::layout_test_data("device_layout.json");
  ASSERT_FALSE(detail::app_version().isEmpty());
  // 9 is the length of "@VERSION@". Without the placeholder in the golden file, find returns npos
  // and replace throws, which fails the test.
  golden.replace(golden.find("@VERSION@"), 9, detail::app_version().toStdString());
  EXPECT_EQ(DeviceTree::read(written), golden);
  EXPECT_EQ(DeviceTree::names(written.parent_path()), QStringList{"layout.json"}) << "no temporary left";

  // What was written reads back as a record.
  auto [rec, reason] = read_layout_file(base);
  ASSERT_TRUE(rec) << reason.toStdString();
  EXPECT_EQ((*rec)["roots"]["music"], "Music/Pop");
}

TEST(LayoutRecord, WriterStampsEveryWriteAndDropsLoneDots) {
  DeviceTree t;
  int tick = 0;
  ScopedLayoutClock clock([&] { return at(10, 0, tick++, 0); });
  write_layout_file(fs::Beneath(t.root), t.root, ".corvalen", ".", "fp:1", "device", "root");
  write_layout_file(fs::Beneath(t.root), t.root, ".corvalen", ".", "fp:1", "device", "root");
  Json rec = parse_json(DeviceTree::read(layout_path(t.root)));
  // Each write reads the clock twice, created_at first: the first write takes seconds 0 and 1, the
  // second 2 and 3. created_at is thus renewed by a rewrite, not carried over from the record
  // being replaced.
  EXPECT_EQ(rec["created_at"], "2026-12-17T10:00:02+00:00");
  EXPECT_EQ(rec["updated_at"], "2026-12-17T10:00:03+00:00");
  EXPECT_EQ(rec["roots"]["music"], "");
  EXPECT_EQ(rec["device"]["label"], t.root.filename().string());
  EXPECT_EQ(rec["features"], Json({{"covers", 1}, {"scene", 1}}));
}

TEST(LayoutRecord, WriterFailureLeavesNoRecord) {
  DeviceTree t;
  DeviceTree::write(t.root / domain::CANONICAL_DATA_DIR_NAME, "not a folder");
  EXPECT_THROW(write_layout_file(fs::Beneath(t.root), t.root, "", "", "fp:1", "volume", "root"),
               stdfs::filesystem_error);
  // The blocking file is still in place, yet the error is invalid_argument: the music path is
  // checked before the data folder is touched.
  EXPECT_THROW(write_layout_file(fs::Beneath(t.root), t.root, "", "a/../b", "fp:1", "volume", "root"),
               std::invalid_argument);
  EXPECT_THROW(ensure_not_filesystem_root("/"), stdfs::filesystem_error);
  EXPECT_NO_THROW(ensure_not_filesystem_root(t.root));
}

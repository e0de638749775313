// The update state file: golden bytes, owner-only mode, tolerant reading, a failed save.
#include "application/updates/state.h"
#include "support/time_zone.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "util/fs.h"

namespace corvalen::updates {
namespace {

class UpdateStateFile : public ::testing::Test {
 protected:
  // The "nested" folder does not exist at first, so `save` has to create it when `write` has not
  // been called.
  std::filesystem::path file() const { return fs::to_path(dir_.path()) / "nested" / "update_state.json"; }
  void write(const std::string& bytes) {
    std::filesystem::create_directories(file().parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before a test loads them.
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  QTemporaryDir dir_;
};

TEST_F(UpdateStateFile, SavesGoldenBytesOwnerOnly) {
  write("{}");
  // A temporary file left by an earlier run must not block the save, and must be gone afterwards.
  std::ofstream(file().string() + ".tmp") << "stale";
  const UpdateState s{"2025-01-31T21:05:33+08:00", "发现新版本 1.4.0（来源 primary）", "", "primary"};
  EXPECT_EQ(s.save(file()), file());
  EXPECT_EQ(fs::read_file(file()),
            "{\n  \"last_check_at\": \"2025-01-31T21:05:33+08:00\",\n  \"last_result\": \"发现新版本 1.4.0（来源 "
            "primary）\",\n  \"skipped_version\": \"\",\n  \"source\": \"primary\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file already existed with the default mode, so this also shows that saving narrows the
  // mode of an old file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  EXPECT_EQ(UpdateState::load(file()), s);
}

// Bytes that are not a JSON object in valid UTF-8 give the default state. Inside an object null,
// false and 0 become empty text, 5 becomes "5", spaces are kept and unknown members are ignored.
TEST_F(UpdateStateFile, ReadsTolerantly) {
  const std::pair<std::string, UpdateState> cases[] = {
      {"[]", {}},
      {"\"x\"", {}},
      {"5", {}},
      {"{", {}},
      {"\xEF\xBB\xBF{\"source\":\"a\"}", {}},
      {"{\"source\":\"\xff\"}", {}},
      {R"({"skipped_version":null,"source":false,"last_result":0})", {}},
      {R"({"last_check_at":5,"skipped_version":" 1.2 ","extra":1})", {"5", "", " 1.2 ", ""}},
  };
  for (const auto& [bytes, want] : cases) {
    write(bytes);
    EXPECT_EQ(UpdateState::load(file()), want) << bytes;
  }
  std::filesystem::remove(file());
  // Loading a missing file gives the defaults and does not create it.
  EXPECT_EQ(UpdateState::load(file()), UpdateState{});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(UpdateStateFile, FailedSaveKeepsTheOldFile) {
  const UpdateState old{"t", "r", "s", "src"};
  old.save(file());
  // A folder in the place of the temporary file makes the write fail even for root, whom file
  // modes would not stop.
  std::filesystem::create_directory(file().string() + ".tmp");
  EXPECT_THROW((UpdateState{"t2", "r2", "s2", "src2"}.save(file())), std::filesystem::filesystem_error);
  EXPECT_EQ(UpdateState::load(file()), old);
}

TEST(NowIso, LocalTimeWithOffset) {
  // Whole seconds and a numeric offset: neither fractions nor "Z" match.
  const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d([+-]\\d\\d:\\d\\d)$"));
  {
    test::ScopedTimeZone zone("Asia/Shanghai");
    const auto m = shape.match(now_iso());
    ASSERT_TRUE(m.hasMatch()) << now_iso().toStdString();
    EXPECT_EQ(m.captured(1), QStringLiteral("+08:00"));
  }
  test::ScopedTimeZone zone("UTC");
  EXPECT_TRUE(now_iso().endsWith(QStringLiteral("+00:00"))) << now_iso().toStdString();
}

}  // namespace
}  // namespace corvalen::updates

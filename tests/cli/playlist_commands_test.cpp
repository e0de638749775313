// The playlist subcommands, run as the built program on a temporary APPDATA whose library holds
// a few tracks written straight into the database.
#include "cli/cli.h"
#include "support/library_cli_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <string_view>

namespace corvalen::test {
namespace {

class PlaylistCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.valid());
    ids_ = home_.add_tracks({
        {"/m/1.mp3", "Morning Swim", "Ann", R"(["Ann"])"},
        {"/m/2.mp3", "Évening Lap", "", "[]"},
        {"/m/3.mp3", "Deep Blue", "Bob", R"(["Bob"])"},
    });
  }
  RunResult run(std::vector<std::string> args) const { return home_.run(std::move(args)); }
  std::string id(int i) const { return std::to_string(ids_[static_cast<size_t>(i)]); }
  int64_t create(const std::string& name) const {
    const RunResult r = run({"playlist", "create", name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string prefix = "创建歌单 [";
    EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    const int64_t pid = std::stoll(r.out.substr(prefix.size()));
    EXPECT_EQ(r.out, prefix + std::to_string(pid) + "] " + name + "\n");
    return pid;
  }
  // Member track ids in order.
  std::vector<int64_t> members(int64_t playlist) const {
    std::vector<int64_t> out;
    for (const auto& row :
         home_.open()->query("SELECT track_id FROM playlist_tracks WHERE playlist_id = ? ORDER BY position, track_id",
                             {static_cast<long long>(playlist)}))
      out.push_back(row["track_id"].to_int());
    return out;
  }

  LibraryCliHome home_;
  std::vector<int64_t> ids_;
};

TEST_F(PlaylistCommands, CreateAddRemoveShow) {
  const int64_t pl = create(" 游泳 ");  // kept exactly as typed
  const std::string p = std::to_string(pl);
  RunResult r = run({"playlist", "show", p});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[" + p + "]  游泳  (0 首)\n");

  // An id twice, a title fragment in other letter case (full lower case: "É" matches "é").
  r = run({"playlist", "add", p, id(0), "0" + id(0), "éVENING"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "歌单 [" + p + "] 现有 2 首\n");
  r = run({"playlist", "add", p, id(2)});
  EXPECT_EQ(r.out, "歌单 [" + p + "] 现有 3 首\n");
  // Adding a member again moves it to the end.
  r = run({"playlist", "add", p, id(0)});
  EXPECT_EQ(r.out, "歌单 [" + p + "] 现有 3 首\n");
  EXPECT_EQ(members(pl), (std::vector<int64_t>{ids_[1], ids_[2], ids_[0]}));

  r = run({"playlist", "rm", p, " " + id(2) + " "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "已移除曲目  " + id(2) + " （下次同步将删除设备对应文件，需 --allow-delete）\n");

  // The stored positions keep their gap (the first id moved twice); the raw artist column may
  // be empty.
  r = run({"playlist", "show", p});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[" + p +
                       "]  游泳  (2 首)\n"
                       "    2. [" +
                       id(1) +
                       "]  - Évening Lap\n"
                       "    4. [" +
                       id(0) + "] Ann - Morning Swim\n");
}

// The statements that read the tracks table, over every connection this process opens.
std::atomic<int> g_track_reads{0};

int count_track_reads(unsigned, void*, void* statement, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql && std::string_view(sql).find("FROM tracks") != std::string_view::npos) ++g_track_reads;
  return 0;
}

int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_track_reads, nullptr);
  return SQLITE_OK;
}

// Title fragments and ids are looked up in one reading of the library, however many there are.
TEST_F(PlaylistCommands, AddReadsTheLibraryOnceForAnyNumberOfFragments) {
  const auto reads_of = [&](const std::vector<std::string>& tracks) {
    const std::string p = std::to_string(create("Laps " + std::to_string(tracks.size())));
    std::vector<std::string> args{"playlist", "add", p};
    args.insert(args.end(), tracks.begin(), tracks.end());
    const auto entry = reinterpret_cast<void (*)()>(&trace_connection);
    sqlite3_auto_extension(entry);
    g_track_reads = 0;
    testing::internal::CaptureStdout();
    const int code = cli::main(args);
    const std::string out = testing::internal::GetCapturedStdout();
    sqlite3_cancel_auto_extension(entry);
    EXPECT_EQ(code, 0);
    return std::pair{g_track_reads.load(), out};
  };
  const auto [one, one_out] = reads_of({"swim"});
  EXPECT_EQ(one_out.substr(one_out.find(']')), "] 现有 1 首\n");
  const auto [many, many_out] = reads_of({"swim", "LAP", id(2), "e", "blue", "morning", id(0)});
  EXPECT_EQ(many_out.substr(many_out.find(']')), "] 现有 3 首\n");
  EXPECT_GE(one, 1);
  EXPECT_EQ(many, one);
}

TEST_F(PlaylistCommands, NotFoundCasesFailAndChangeNothing) {
  const int64_t pl = create("Aqua");
  const std::string p = std::to_string(pl);
  ASSERT_EQ(run({"playlist", "add", p, id(0)}).exit_code, 0);
  const std::string missing = std::to_string(pl + 100);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases{
      {{"show", missing}, "歌单不存在: " + missing + "\n"},
      {{"add", missing, id(1)}, "歌单不存在: " + missing + "\n"},
      {{"rm", missing, id(0)}, "歌单不存在: " + missing + "\n"},
      {{"rm", p, id(1)}, "歌单 [" + p + "] 中没有曲目 " + id(1) + "\n"},
      // A fragment no title holds stops the whole command, ids before it included.
      {{"add", p, id(1), "no such title"}, "未匹配到曲目: no such title\n"},
      // An empty fragment selects nothing rather than the whole library.
      {{"add", p, ""}, "未匹配到曲目: \n"},
      // " 7" is a fragment, not an id.
      {{"add", p, " " + id(1)}, "未匹配到曲目:  " + id(1) + "\n"},
      // An id that names no track, however large, stops the command before anything is added.
      {{"add", p, id(1), "999999"}, "曲目不存在: 999999\n"},
      {{"add", p, "9223372036854775807"}, "曲目不存在: 9223372036854775807\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"playlist"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(members(pl), std::vector<int64_t>{ids_[0]}) << c.out;
  }
}

TEST_F(PlaylistCommands, FailuresEscapeToTheDispatcher) {
  const int64_t pl = create("Aqua");
  const std::string p = std::to_string(pl);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // start of the line after "ERROR: "
  };
  const std::vector<Case> cases{
      {{"create", "Aqua"}, ""},  // the unique name
      {{"add", p, "²"}, "曲目 ID 不是整数: '²'"},
      {{"rm", p, "x1"}, "曲目 ID 不是整数: 'x1'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"playlist"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nERROR: " + c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("完整堆栈见日志（corvalen logs -n 100）"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(members(pl).empty());
}

TEST_F(PlaylistCommands, UsageErrorsAndHelp) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"playlist"},
                                                                                    {"playlist", "show", "x"},
                                                                                    {"playlist", "show"},
                                                                                    {"playlist", "add", "1"},
                                                                                    {"playlist", "rm", "1"},
                                                                                    {"scan"},
                                                                                    {"convert", "--bogus"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.out, "");
  }
  // The usage error names the subcommands.
  const std::pair<std::vector<std::string>, std::string> named[] = {
      {{"playlist"}, "corvalen playlist: 缺少子命令；可选：create、add、rm、show\n"},
      {{"playlist", "foo"}, "corvalen playlist: 未知子命令「foo」；可选：create、add、rm、show\n"},
  };
  for (const auto& [args, reason] : named) {
    const RunResult named_run = run(args);
    EXPECT_EQ(named_run.exit_code, 2);
    EXPECT_TRUE(named_run.err.ends_with(reason)) << named_run.err;
  }
  const RunResult r = run({"playlist", "add", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("曲目 ID 或标题子串"), std::string::npos) << r.out;
  const RunResult top = run({"scan", "-h"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_NE(top.out.find("不过滤 '(1)' 副本（默认自动去重）"), std::string::npos) << top.out;
}

}  // namespace
}  // namespace corvalen::test

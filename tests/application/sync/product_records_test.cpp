#include "application/sync/product_records.h"

#include "support/audio_fixtures.h"
#include "util/errors.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvalen::application::product_records {
namespace {

namespace stdfs = std::filesystem;

class ProductRecordsTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  stdfs::path dir() const { return fs::to_path(tmp.path()); }
  QString product(const std::string& name, const std::string& folder = "p") const {
    stdfs::create_directories(dir() / folder);
    return fs::from_path(dir() / folder / name);
  }
  static Json record(int n) { return Json{{"source_size", n}}; }
  // A line as another copy of the program writes it.
  static std::string line(const std::string& name, const Json& rec) {
    return Json{{"product", name}, {"record", rec}}.dump() + '\n';
  }
  static void append_raw(const QString& log, const std::string& bytes) {
    const std::string old = fs::read_file_if_exists(fs::to_path(log)).value_or("");
    test::write_bytes(fs::to_path(log), old + bytes);
  }
};

TEST_F(ProductRecordsTest, TheLastLineAboutAProductHolds) {
  const QString a = product("a-processed.mp3"), b = product("b-processed.mp3");
  const QString elsewhere = product("a-processed.mp3", "q");
  EXPECT_FALSE(find(a));
  put(a, record(1));
  put(b, record(2));
  put(a, record(3));
  EXPECT_EQ(find(a), record(3));
  EXPECT_EQ(find(b), record(2));
  EXPECT_FALSE(find(elsewhere)) << "each folder has a log of its own";
  put(a, std::nullopt);
  EXPECT_FALSE(find(a));
  EXPECT_EQ(find(b), record(2));
  EXPECT_EQ(log_path(a), fs::from_path(dir() / "p" / "records.jsonl"));
}

// Another copy of the program appends to the same log, or replaces it; what is read is always
// what the file says now.
TEST_F(ProductRecordsTest, WhatOthersWriteIsReadAndALogWrittenAnewIsReadFromItsStart) {
  const QString a = product("a-processed.mp3"), b = product("b-processed.mp3");
  put(a, record(1));
  ASSERT_EQ(find(a), record(1));
  append_raw(log_path(a), line("b-processed.mp3", record(2)));
  EXPECT_EQ(find(b), record(2));

  // A line still being written (or cut short) says nothing until its end is there.
  append_raw(log_path(a), line("a-processed.mp3", record(4)).substr(0, 20));
  EXPECT_EQ(find(a), record(1));
  append_raw(log_path(a), line("a-processed.mp3", record(4)).substr(20));
  EXPECT_EQ(find(a), record(4));

  // The folder removed and made again: a new log, however its size and number compare.
  stdfs::remove_all(dir() / "p");
  EXPECT_FALSE(find(a));
  stdfs::create_directories(dir() / "p");
  test::write_bytes(fs::to_path(log_path(a)), line("b-processed.mp3", record(9)));
  EXPECT_FALSE(find(a));
  EXPECT_EQ(find(b), record(9));
  put(a, record(5));
  EXPECT_EQ(find(a), record(5));
  EXPECT_EQ(find(b), record(9));

  // Lines that are no record of ours are passed over.
  append_raw(log_path(a), "not json\n{\"product\": 3, \"record\": {}}\n[1]\n" + line("a-processed.mp3", "text"));
  EXPECT_EQ(find(a), record(5));
}

// A log of mostly dead lines is written anew by a reader that may: one whose process holds the
// folder's lock, or one that finds nobody holding any of it; never while another makes a product
// there (whoever makes one appends to the file the log would replace).
TEST_F(ProductRecordsTest, ALogOfMostlyDeadLinesIsWrittenAnewWithItsLiveRecords) {
  enum class Holder { NOBODY, FOLDER_HERE, PRODUCT_ELSEWHERE, OTHER_FOLDER_HERE_PRODUCT_ELSEWHERE };
  struct Case {
    const char* label;
    Holder holder;
    bool written_anew;
  };
  for (const Case& c : {Case{"nobody holds the lock", Holder::NOBODY, true},
                        Case{"this process holds the folder's lock", Holder::FOLDER_HERE, true},
                        Case{"a product is being made", Holder::PRODUCT_ELSEWHERE, false},
                        Case{"this process holds another folder's lock while a product is being made",
                             Holder::OTHER_FOLDER_HERE_PRODUCT_ELSEWHERE, false}}) {
    SCOPED_TRACE(c.label);
    const std::string folder = "f" + std::to_string(static_cast<int>(c.holder));
    const QString a = product("a-processed.mp3", folder), b = product("b-processed.mp3", folder);
    std::string bytes;
    for (int i = 0; i < 600; ++i) bytes += line("a-processed.mp3", record(i));
    bytes += line("b-processed.mp3", record(1)) + line("c-processed.mp3", nullptr);
    test::write_bytes(fs::to_path(log_path(a)), bytes);
    std::optional<ProductLock> maker;
    std::optional<FolderLock> holder;
    if (c.holder == Holder::PRODUCT_ELSEWHERE || c.holder == Holder::OTHER_FOLDER_HERE_PRODUCT_ELSEWHERE)
      maker.emplace(product("d-processed.mp3", folder));
    if (c.holder == Holder::FOLDER_HERE) holder.emplace(fs::from_path(dir() / folder));
    if (c.holder == Holder::OTHER_FOLDER_HERE_PRODUCT_ELSEWHERE) {
      stdfs::create_directories(dir() / "other");
      holder.emplace(fs::from_path(dir() / "other"));
    }
    EXPECT_EQ(find(a), record(599));
    const std::string now = fs::read_file(fs::to_path(log_path(a)));
    if (c.written_anew)
      EXPECT_EQ(now, line("a-processed.mp3", record(599)) + line("b-processed.mp3", record(1)));
    else
      EXPECT_EQ(now, bytes);
    EXPECT_EQ(find(a), record(599));
    EXPECT_EQ(find(b), record(1));
    EXPECT_FALSE(find(product("c-processed.mp3", folder)));
    put(b, record(2));
    EXPECT_EQ(find(b), record(2));
  }
}

// A log is read a part at a time, whatever its size: lines that cross the parts are read whole,
// and a line too long to be one of ours counts as dead without hiding the lines after it.
TEST_F(ProductRecordsTest, ALogOfAnySizeIsReadAsAStream) {
  const QString a = product("a-processed.mp3"), b = product("b-processed.mp3"), c = product("c-processed.mp3");
  std::string bytes = line("a-processed.mp3", record(1)) + std::string(size_t(3) << 19, 'x') + '\n';
  // Lines of an odd length, so that they end anywhere within a part.
  const Json note = std::string(997, 'n');
  for (int i = 0; i < 4000; ++i) bytes += line("b-processed.mp3", Json{{"source_size", i}, {"note", note}});
  bytes += line("c-processed.mp3", record(7));
  test::write_bytes(fs::to_path(log_path(a)), bytes);
  EXPECT_EQ(find(a), record(1));
  EXPECT_EQ(find(b), (Json{{"source_size", 3999}, {"note", note}}));
  EXPECT_EQ(find(c), record(7));
}

// Every line over 1 MiB counts as dead, wherever it falls among the parts the log is read in; a
// line of 1 MiB is one of ours.
TEST_F(ProductRecordsTest, ALineOver1MiBIsDeadWhereverItFalls) {
  constexpr size_t MiB = size_t(1) << 20;
  struct Case {
    const char* label;
    size_t before;  // bytes of other lines before it
    size_t bytes;   // its own, its end not counted
    bool live;
  };
  for (const Case& c :
       {Case{"at the start", 0, MiB + MiB / 2, false}, Case{"across two parts", MiB / 2, MiB + 1, false},
        Case{"after 8 MB of others", size_t(8) << 20, MiB + MiB / 2, false}, Case{"at the start", 0, MiB, true},
        Case{"after 8 MB of others", size_t(8) << 20, MiB, true}}) {
    SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(c.bytes) + " bytes");
    const std::string folder = "f" + std::to_string(c.before) + "-" + std::to_string(c.bytes);
    const QString a = product("a-processed.mp3", folder), b = product("b-processed.mp3", folder);
    std::string bytes;
    const Json filler = std::string(1000, 'f');
    for (int i = 0; bytes.size() < c.before; ++i) bytes += line("o" + std::to_string(i), Json{{"note", filler}});
    // A valid record of `c.bytes` bytes.
    const size_t around = line("a-processed.mp3", Json{{"note", ""}}).size() - 1;
    const Json big{{"note", std::string(c.bytes - around, 'n')}};
    ASSERT_EQ(line("a-processed.mp3", big).size(), c.bytes + 1);
    bytes += line("a-processed.mp3", big) + line("b-processed.mp3", record(2));
    test::write_bytes(fs::to_path(log_path(a)), bytes);
    EXPECT_EQ(find(a), c.live ? std::optional<Json>(big) : std::nullopt);
    EXPECT_EQ(find(b), record(2));
  }
}

// The first part of a long line, as a writer that died while writing it leaves it.
std::string cut_line(const std::string& name) {
  return Json{{"product", name}, {"record", Json{{"note", std::string(size_t(3) << 20, 'n')}}}}.dump().substr(
      0, size_t(3) << 20);
}

// A last line without its end that a writer left when it died is read once, not again while the
// log does not grow, and the next line appended ends it first.
TEST_F(ProductRecordsTest, ACutLastLineIsReadOnceAndEndedByTheNextLine) {
  const auto bytes_read = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return uint64_t(0);
  };
  const QString a = product("a-processed.mp3"), b = product("b-processed.mp3"), c = product("c-processed.mp3");
  const std::string cut = cut_line("a-processed.mp3");
  const std::string whole = line("a-processed.mp3", record(1)) + line("b-processed.mp3", record(2));
  test::write_bytes(fs::to_path(log_path(a)), whole + cut);
  EXPECT_EQ(find(a), record(1));
  const uint64_t before = bytes_read();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(find(b), record(2));
  EXPECT_LT(bytes_read() - before, cut.size()) << "the cut line was read again";

  put(c, record(3));
  EXPECT_EQ(fs::read_file(fs::to_path(log_path(a))), whole + cut + '\n' + line("c-processed.mp3", record(3)));
  EXPECT_EQ(find(c), record(3));
  EXPECT_EQ(find(a), record(1));
}

// A log past its read limit is written anew at its next read as soon as one line of it is dead (a
// replaced record, or a cut last line), even while its live lines outnumber its dead ones.
TEST_F(ProductRecordsTest, ALogPastItsReadLimitIsWrittenAnewForOneDeadLine) {
  const std::string note(60000, 'n');
  std::string live;  // as line() would write them
  for (int i = 0; live.size() <= size_t(64) << 20; ++i)
    live += R"({"product":")" + std::to_string(100000 + i) + R"(-processed.mp3","record":{"note":")" + note + "\"}}\n";
  ASSERT_EQ(live.substr(0, live.find('\n') + 1), line("100000-processed.mp3", Json{{"note", note}}));
  struct Case {
    const char* label;
    std::string before, after, written_anew;
  };
  for (const Case& c : {Case{"a replaced record", line("a-processed.mp3", record(1)),
                             line("a-processed.mp3", record(2)), live + line("a-processed.mp3", record(2))},
                        Case{"a cut last line", "", cut_line("a-processed.mp3"), live}}) {
    SCOPED_TRACE(c.label);
    const QString first = product("100000-processed.mp3", c.label);
    test::write_bytes(fs::to_path(log_path(first)), c.before + live + c.after);
    EXPECT_EQ(find(first), (Json{{"note", note}}));
    EXPECT_TRUE(fs::read_file(fs::to_path(log_path(first))) == c.written_anew) << "not written anew";
  }
}

// A product's lock has one holder at a time, in this process or another; a waiter waits until the
// holder lets go, or until it is cancelled. Other products of the folder are not held up.
TEST_F(ProductRecordsTest, AProductsLockHasOneHolderAtATime) {
  const QString a = product("a-processed.mp3"), b = product("b-processed.mp3");
  // Held by another process: the child takes the lock, says so, and lets go when told.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      const ProductLock held(a);
      char c = 'h';
      if (::write(to_parent[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1) ::_exit(2);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  { const ProductLock other(b); }  // another product: taken at once
  // The wait is seen through the cancellation check, which is asked only while the lock is busy.
  EXPECT_THROW(ProductLock(a, [] { throw CancelledError(); }), CancelledError);
  int waits = 0;
  {
    const ProductLock got(a, [&] {
      if (++waits == 1 && ::write(to_child[1], "r", 1) != 1) ADD_FAILURE() << "the child was not told";
    });
    EXPECT_GE(waits, 1) << "taken while the other process held it";
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Held by another thread of this process: the same.
  std::optional<ProductLock> held(std::in_place, a);
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, taken = false;
  std::thread waiter([&] {
    const ProductLock got(a, [&] {
      const std::lock_guard lock(m);
      waiting = true;
      cv.notify_all();
    });
    const std::lock_guard lock(m);
    taken = true;
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting; });
    EXPECT_FALSE(taken);
  }
  held.reset();
  waiter.join();
  EXPECT_TRUE(taken);

  // A folder's lock holds every product of the folder, and waits for any one of them; the products
  // of other folders go on.
  const auto cancel = [] { throw CancelledError(); };
  {
    const FolderLock folder(fs::from_path(dir() / "p"));
    EXPECT_THROW(ProductLock(a, cancel), CancelledError);
    EXPECT_THROW(FolderLock(fs::from_path(dir() / "p"), cancel), CancelledError);
    const ProductLock elsewhere(product("a-processed.mp3", "q"), cancel);
  }
  {
    const ProductLock one(a);
    EXPECT_THROW(FolderLock(fs::from_path(dir() / "p"), cancel), CancelledError);
  }
  const FolderLock free_again(fs::from_path(dir() / "p"), cancel);
}

// The folders of one run are locked once per lock file, whatever texts reach it (a folder and a
// link to it), without waiting for itself; a folder that cannot be made stays unlocked. While
// they are held, another holder waits.
TEST_F(ProductRecordsTest, ARunLocksEachLockFileOnceWhateverPathReachesIt) {
  stdfs::create_directories(dir() / "real");
  stdfs::create_directory_symlink("real", dir() / "link");
  test::write_bytes(dir() / "file", "a file where a folder would go");
  const QString real = fs::from_path(dir() / "real" / ".p"), link = fs::from_path(dir() / "link" / ".p");
  const QString blocked = fs::from_path(dir() / "file" / ".p");
  const auto cancel = [] { throw CancelledError(); };
  {
    const FolderLocks locks({real, blocked, link}, cancel);
    EXPECT_TRUE(locks.holds(real));
    EXPECT_TRUE(locks.holds(link));
    EXPECT_FALSE(locks.holds(blocked));
    EXPECT_THROW(FolderLock(link, cancel), CancelledError);
    EXPECT_THROW(ProductLock(fs::join(real, QStringLiteral("a-processed.mp3")), cancel), CancelledError);
  }
  const FolderLock free_again(link, cancel);
}

// A wait for another holder is told once, after about a second, in one line that names the music
// folder; the waiter goes on once the lock is free.
TEST_F(ProductRecordsTest, ALongWaitIsToldOnceAndEndsWhenTheLockIsFree) {
  const QString folder = fs::from_path(dir() / "music" / ".corvalen-postprocess");
  stdfs::create_directories(fs::to_path(folder));
  std::optional<FolderLock> held(std::in_place, folder);
  std::mutex m;
  std::condition_variable cv;
  QStringList told;
  bool taken = false;
  std::chrono::steady_clock::duration told_after{};
  std::thread waiter([&] {
    const auto began = std::chrono::steady_clock::now();
    const FolderLock got(folder, {}, [&](const QString& line) {
      const std::lock_guard lock(m);
      told << line;
      told_after = std::chrono::steady_clock::now() - began;
      cv.notify_all();
    });
    const std::lock_guard lock(m);
    taken = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !told.isEmpty(); }))
        << "the wait was not told";
    EXPECT_FALSE(taken);
    EXPECT_GE(told_after, std::chrono::milliseconds(WAIT_NOTICE_AFTER_MS)) << "a short wait is not told";
  }
  held.reset();
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(told, QStringList{QStringLiteral("另一个任务正在此文件夹生成后处理产物，等待其完成: ") +
                              fs::from_path(dir() / "music")});
}

TEST_F(ProductRecordsTest, ThreadsThatAddAtOnceLoseNoRecord) {
  constexpr int THREADS = 4, EACH = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < THREADS; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) put(product(std::to_string(t) + "-" + std::to_string(i)), record(i));
    });
  for (std::thread& t : pool) t.join();
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < EACH; ++i)
      EXPECT_EQ(find(product(std::to_string(t) + "-" + std::to_string(i))), record(i)) << t << " " << i;
  int lines = 0;
  for (char c : fs::read_file(fs::to_path(log_path(product("x"))))) lines += c == '\n';
  EXPECT_EQ(lines, THREADS * EACH);
}

}  // namespace
}  // namespace corvalen::application::product_records

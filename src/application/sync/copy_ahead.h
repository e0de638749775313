#pragma once
// Copies of small files made ahead of their turn. A run of many small files spends most of its
// time on the system calls of each copy, one file after the other; while the run commits one file
// (its rename, its record, its progress) a few threads write and read back the parts of the next
// ones. Only the commit makes a file visible under its name, and it stays in plan order on the
// run's own thread, so what a cancellation, an unplug or a kill leaves is what it left before: the
// committed files, and ".part" files that the next run removes.
#include "application/sync/sync_engine.h"
#include "util/beneath.h"
#include "util/folder_names.h"
#include "util/hash.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvalen::application {

// A file this small is copied in one read and one write: there is no progress inside it to show
// and no chunk boundary to cancel at, so nothing is lost by copying it before its turn.
constexpr int64_t AHEAD_MAX_BYTES = static_cast<int64_t>(hash::FILE_CHUNK);
// Threads that copy ahead, and how many items past the one being committed they may run: the
// commit's own thread is busy too, and the parts that wait for their commit stay few.
constexpr unsigned AHEAD_THREADS = 3;
constexpr size_t AHEAD_WINDOW = 32;

class CopyAhead {
 public:
  // One copy: the library file, the name it lands under and its part's name in the folder,
  // whether it replaces what is under that name (an add never does), and whether what is under the
  // name is looked at ahead: not for a name a deletion of the run frees only at the item's turn
  // (what is there before is the file that goes), which the item looks at itself.
  struct Job {
    std::filesystem::path source;
    std::string name;
    std::string part;
    bool replaces = false;
    bool look = true;
  };
  // What a copy ahead gave: what was under the item's name before the copy (`looked` when that
  // was found; never for a job that does not look), the written part or the failure to hand to
  // the item's first attempt. An add whose name is taken gets no part. `used` is set once the part
  // landed under its name.
  struct Result {
    bool looked = false;
    std::optional<fs::EntryStatus> there;
    std::optional<WrittenPart> written;
    std::exception_ptr error;
    bool used = false;
  };

  // `jobs` has one entry per item of the run, in its order; an absent one is copied in turn.
  // Starts the threads (none when fewer than two items can be copied ahead).
  CopyAhead(const fs::Beneath::Folder& folder, std::vector<std::optional<Job>> jobs, unsigned threads = AHEAD_THREADS,
            size_t window = AHEAD_WINDOW);
  ~CopyAhead();
  CopyAhead(const CopyAhead&) = delete;
  CopyAhead& operator=(const CopyAhead&) = delete;

  // Whether item `i` is copied ahead.
  bool has(size_t i) const;
  // Waits for item `i`'s copy and hands it over; the threads may then run up to the window past
  // `i`. Only for an item that has() and once.
  Result take(size_t i);
  // Removes the part of a taken result that did not land (the item was settled without it, or
  // its attempt failed), in the folder it was written in.
  void discard_unused(size_t i, const Result& r) const;
  // No copy starts any more; the running ones end, and every part written but not taken is
  // removed. Runs on destruction too.
  void stop() noexcept;

 private:
  enum class State { NOT_DONE, DONE, TAKEN };
  void work();

  const fs::Beneath::Folder& folder_;
  // The folder as the run found it: a name it could not hold is not looked up (a look-up of a
  // name not there waits while the other threads add files); one that appears later is never
  // replaced by an add's rename.
  fs::FolderNames names_;
  std::vector<std::optional<Job>> jobs_;
  std::vector<size_t> order_;  // the items copied ahead, in the run's order
  std::vector<State> state_;
  std::vector<Result> results_;
  size_t window_;
  std::mutex mutex_;
  std::condition_variable may_start_;  // the window moved on, or the copies stop
  std::condition_variable finished_;   // a copy is done (only the run's thread waits for one)
  size_t next_ = 0;                    // in order_: the next copy a thread starts
  size_t committed_ = 0;               // the run's item being committed; copies run up to the window past it
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvalen::application

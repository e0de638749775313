#pragma once
// The records of a product folder: what each product there was made from and what it is, kept in
// one append-only log in the folder (RECORDS_LOG), one JSON object a line:
//   {"product": "<product file name>", "record": {...}}   the product's record
//   {"product": "<product file name>", "record": null}    withdrawn while the product is replaced
// The last line about a product holds. A log only spares work: a line that a crash cut short or
// lost leaves its product without a record, and the product is then made again. Appending a line
// creates no file (a record file per product would take the folder's lock once more per product),
// and a log is read once and then only as far as it grew. Older versions kept a record file beside
// each product ("<product>.done"); such records state no stamps, so their products are made again.
//
// Safe to use from several threads; other processes may append to the same log meanwhile.
//
// A product is made and recorded under a lock: its own (ProductLock), a byte-range lock of the
// folder's lock file (RECORDS_LOCK) at a place of the product's own, or the folder's
// (FolderLock), the whole file. Two processes, or two threads, that would make the same product
// take turns, and the second finds what the first recorded. Writing the log anew takes the whole
// lock file too, so it happens only while no product of the folder is being made: by a run that
// holds the folder's lock, or by a reader that finds nobody holding any of it.
//
// A lock is the lock of a file, whatever path text reaches it: one folder reached through a link
// and through its own name has one lock. A run locks each lock file once, in the order of the
// files' identities (device and inode), so that runs whose folders meet through links never
// wait for one another in a circle.
//
// The log is read as a stream, whatever its size; a line over 1 MiB is no line of ours and counts
// as dead wherever it falls, and so does a last line without its end (a writer died while writing
// it), which is read once and not again while the log does not grow, and which the next line
// appended ends first. Once its dead lines (replaced, withdrawn, damaged or cut) outweigh its live
// ones, or it has grown past its read limit (64 MiB) with any dead line in it, the log is written
// anew with its live records alone.
#include "util/fs.h"
#include "util/json.h"

#include <QString>
#include <QSet>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace corvalen::application::product_records {

inline const QString RECORDS_LOG = QStringLiteral("records.jsonl");
inline const QString RECORDS_LOCK = QStringLiteral("records.lock");
// Suffix of an older version's record file beside its product.
inline const QString OLD_RECORD_SUFFIX = QStringLiteral(".done");

// The log of the folder that holds `product`.
QString log_path(const QString& product);

// A product's record as the log holds it (a JSON object, not checked further), shared with the
// parsed log rather than copied; null when there is none, it was withdrawn or the log cannot be
// read.
using RecordRef = std::shared_ptr<const Json>;
RecordRef look_up(const QString& product);
// The same as a copy, or absent.
std::optional<Json> find(const QString& product);

// Whether the folder holds a record log.
bool has_log(const QString& folder);

// Appends the product's record (absent: withdraws it). The folder must exist. Throws
// std::filesystem::filesystem_error when the log cannot be written.
void put(const QString& product, const std::optional<Json>& record);

// Told once, after about a second, that a lock is held by another run, with the line the user
// reads (waiting_line); called on the waiting thread.
using WaitNotice = std::function<void(const QString& line)>;
// How long a lock is waited for before the wait is told.
constexpr int WAIT_NOTICE_AFTER_MS = 1000;
// "另一个任务正在此文件夹生成后处理产物，等待其完成: <folder>": the music folder whose products
// folder `product_folder` is, or `product_folder` itself when it is another (a folder given for
// the products).
QString waiting_line(const QString& product_folder);

// The lock of one product, held for the object's life, against other processes and the other
// threads of this one. The folder must exist.
class ProductLock {
 public:
  // Waits for the lock; while it waits, `check_cancelled` is called every few milliseconds and
  // what it throws ends the wait; `on_wait` hears of a long wait. Throws
  // std::filesystem::filesystem_error when the lock file cannot be opened or locked.
  explicit ProductLock(const QString& product, const std::function<void()>& check_cancelled = {},
                       const WaitNotice& on_wait = {});

 private:
  fs::UniqueFd fd_;  // an open file of its own: the lock goes when it is closed
};

// What a lock file is, whatever path reaches it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// The lock of every product of one folder at once, for a run that makes many of them: while it is
// held no other run (and no other thread) makes or records a product there, so what the folder
// holds is what this holder left. Waits and fails as ProductLock does. A holder makes its products
// without taking their own locks, which would wait for its own; it is also the one that writes
// the folder's log anew when it reads that it is due.
class FolderLock {
 public:
  explicit FolderLock(const QString& folder, const std::function<void()>& check_cancelled = {},
                      const WaitNotice& on_wait = {});
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend class FolderLocks;
  // Locks `fd`, the open lock file of `folder`.
  FolderLock(fs::UniqueFd fd, const QString& folder, const std::function<void()>& check_cancelled,
             const WaitNotice& on_wait);

  fs::UniqueFd fd_;
  FileIdentity id_{};
};

// The locks of the product folders one run makes products in, held together for the object's
// life. Each lock file is locked once however many of the folder texts reach it (a music folder
// and a link to it), in the order of the files' identities. A folder that cannot be made or
// whose lock file cannot be opened or locked (a library on a read-only medium) stays unlocked:
// its products are taken as they are, or made under their own locks. Cancellation while waiting
// propagates, and what was held by then is let go.
class FolderLocks {
 public:
  FolderLocks() = default;
  FolderLocks(const QStringList& folders, const std::function<void()>& check_cancelled = {},
              const WaitNotice& on_wait = {});

  // Whether `folder` (a text given to the constructor) reaches a lock held here.
  bool holds(const QString& folder) const { return covered_.contains(folder); }

 private:
  std::vector<FolderLock> held_;
  QSet<QString> covered_;
};

}  // namespace corvalen::application::product_records

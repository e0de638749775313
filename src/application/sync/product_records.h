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
// lock file too, so it happens only while no product of the folder is being made.
#include "util/fs.h"
#include "util/json.h"

#include <QString>

#include <functional>
#include <optional>

namespace corvalen::application::product_records {

inline const QString RECORDS_LOG = QStringLiteral("records.jsonl");
inline const QString RECORDS_LOCK = QStringLiteral("records.lock");
// Suffix of an older version's record file beside its product.
inline const QString OLD_RECORD_SUFFIX = QStringLiteral(".done");

// The log of the folder that holds `product`.
QString log_path(const QString& product);

// The product's record as the log holds it (a JSON object, not checked further), or absent when
// there is none, it was withdrawn or the log cannot be read.
std::optional<Json> find(const QString& product);

// Appends the product's record (absent: withdraws it). The folder must exist. Throws
// std::filesystem::filesystem_error when the log cannot be written.
void put(const QString& product, const std::optional<Json>& record);

// The lock of one product, held for the object's life, against other processes and the other
// threads of this one. The folder must exist.
class ProductLock {
 public:
  // Waits for the lock; while it waits, `check_cancelled` is called every few milliseconds and
  // what it throws ends the wait. Throws std::filesystem::filesystem_error when the lock file
  // cannot be opened or locked.
  explicit ProductLock(const QString& product, const std::function<void()>& check_cancelled = {});

 private:
  fs::UniqueFd fd_;  // an open file of its own: the lock goes when it is closed
};

// The lock of every product of one folder at once, for a run that makes many of them: while it is
// held no other run (and no other thread) makes or records a product there, so what the folder
// holds is what this holder left. Waits and fails as ProductLock does. A holder makes its products
// without taking their own locks, which would wait for its own.
class FolderLock {
 public:
  explicit FolderLock(const QString& folder, const std::function<void()>& check_cancelled = {});

 private:
  fs::UniqueFd fd_;
};

}  // namespace corvalen::application::product_records

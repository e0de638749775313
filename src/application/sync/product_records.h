#pragma once
// The records of a product folder: what each product there was made from and what it is, kept in
// one append-only log in the folder (RECORDS_LOG), one JSON object a line:
//   {"product": "<product file name>", "record": {...}}   the product's record
//   {"product": "<product file name>", "record": null}    withdrawn while the product is replaced
// The last line about a product holds. A log only spares work: a line that a crash cut short or
// lost leaves its product without a record, and the product is then made again. Appending a line
// creates no file (a record file per product would take the folder's lock once more per product),
// and a log is read once and then only as far as it grew. Products the log does not name may
// still have the record file of an older version ("<product>.done"), which is read instead.
//
// Safe to use from several threads; other processes may append to the same log meanwhile.
#include "util/json.h"

#include <QString>
#include <optional>

namespace corvalen::application::product_records {

inline const QString RECORDS_LOG = QStringLiteral("records.jsonl");
// Suffix of an older version's record file beside its product.
inline const QString OLD_RECORD_SUFFIX = QStringLiteral(".done");

// The log of the folder that holds `product`.
QString log_path(const QString& product);

// The product's record as stored (a JSON object, not checked further), or absent when there is
// none, it was withdrawn or the log cannot be read.
std::optional<Json> find(const QString& product);

// Appends the product's record (absent: withdraws it). The folder must exist. Throws
// std::filesystem::filesystem_error when the log cannot be written.
void put(const QString& product, const std::optional<Json>& record);

}  // namespace corvalen::application::product_records

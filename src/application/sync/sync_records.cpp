#include "application/sync/sync_records.h"

#include "application/sync/sync_plan.h"

#include <mutex>
#include <utility>

namespace corvalen::application {

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<ReadRecords> records;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void keep_read_records(const RecordsKey& key, SyncContext& ctx) {
  std::optional<ReadRecords> kept;
  // A manifest that was given, or that could not be read, has no digest to be checked against.
  // Nor of one whose records the plan mended: the execution reads them again and mends them there.
  if (ctx.manifest && ctx.claims && !ctx.manifest_digest.isEmpty() && ctx.claims->listed() && ctx.mended.isEmpty()) {
    for (const QString& name : ctx.adopted) ctx.manifest->drop(name);
    ctx.adopted.clear();
    ctx.manifest->mark_read();
    kept = ReadRecords{.key = key,
                       .digest = {.manifest = ctx.manifest_digest, .backups = ctx.claims->digests()},
                       .manifest = std::move(*ctx.manifest),
                       .claims = ctx.claims};
    ctx.manifest.reset();
  }
  const std::lock_guard lock(slot().mutex);
  slot().records = std::move(kept);
}

std::optional<ReadRecords> take_read_records(const RecordsKey& key) {
  std::optional<ReadRecords> kept;
  {
    const std::lock_guard lock(slot().mutex);
    if (!slot().records || !(slot().records->key == key)) return std::nullopt;
    kept = std::move(slot().records);
    slot().records.reset();
  }
  if (!(storage::records_digest(key.data_root) == kept->digest)) return std::nullopt;
  return kept;
}

}  // namespace corvalen::application

#pragma once
// What a sync's preview read of the device's records (the manifest and the playlist backups),
// handed to the execution of the same sync: the execution decides again from what the device
// records once it holds the device, and while those records are unchanged since the preview read
// them (the digests of their bytes compared, nothing assumed), what the preview read is what they
// say, so they are not read and parsed a second time. One sync's records are kept at a time.
#include "storage/device_claims.h"
#include "storage/manifest.h"

#include <QString>
#include <filesystem>
#include <memory>
#include <optional>

namespace corvalen::application {

struct SyncContext;

// Whose records they are: the data folder, and what the backups were read for.
struct RecordsKey {
  std::filesystem::path data_root{};
  QString playlist_id{};
  QString library{};
  text::CaseRule folds_case{};
  bool operator==(const RecordsKey&) const = default;
};

struct ReadRecords {
  RecordsKey key{};
  storage::RecordsDigest digest{};
  storage::DeviceManifest manifest{};  // as read, without what a plan adopted into it
  std::shared_ptr<const storage::DeviceClaims> claims{};
};

// Keeps what the context read (its manifest, less the copies its plan adopted, is moved out),
// in place of any records kept before. Nothing is kept of a context that was handed its records.
void keep_read_records(const RecordsKey& key, SyncContext& ctx);

// The records kept for `key`, taken (they are kept no longer), when the device's records are
// unchanged since they were read; absent otherwise.
std::optional<ReadRecords> take_read_records(const RecordsKey& key);

}  // namespace corvalen::application

#pragma once
// The names of a device's data folder and of the files the program keeps in it, shared by the
// layout that finds the folder and the readers and writers of its files.
#include <cstddef>

namespace corvalen::domain {

// The data folder in use, and the name older versions gave it.
inline constexpr const char* CANONICAL_DATA_DIR_NAME = ".corvalen";
inline constexpr const char* LEGACY_DATA_DIR_NAME = "corvalen";
// Files and folders inside the data folder.
inline constexpr const char* LAYOUT_NAME = "layout.json";
inline constexpr const char* MANIFEST_NAME = "manifest.json";
inline constexpr const char* PLAYLISTS_DIR_NAME = "playlists";
// The device's one lock file, and the lock file older versions made during a migration (held
// while it exists; stale after LEGACY_LOCK_STALE_S seconds).
inline constexpr const char* DEVICE_LOCK_NAME = "device.lock";
inline constexpr const char* LEGACY_LOCK_NAME = ".migrate.lock";
inline constexpr int LEGACY_LOCK_STALE_S = 600;

// Device JSON files larger than this are refused as damaged instead of being read.
inline constexpr size_t MAX_DEVICE_JSON_BYTES = size_t(64) << 20;

}  // namespace corvalen::domain

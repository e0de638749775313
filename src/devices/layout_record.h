#pragma once
// The layout record ".corvalen/layout.json": how a device is laid out (data folder, music
// folder, device id, the writing version, the older folders and migrations it has seen).
// Its reader, its writer and the small helpers both share.
#include "util/beneath.h"
#include "util/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace corvalen::devices {

inline constexpr const char* LAYOUT_KIND = "corvalen-layout";
inline constexpr int CURRENT_SCHEMA = 2;

// The features a new data folder carries: "covers" and "scene".
const QStringList& default_features();

// <base>/.corvalen/layout.json
std::filesystem::path layout_path(const std::filesystem::path& base);

// The record, or absent with the reason why it can't be used (empty reason: no file at all).
// Never throws for a missing, unreadable, damaged or foreign file.
std::pair<std::optional<Json>, QString> read_layout_file(const std::filesystem::path& base);

// Writes <base>/.corvalen/layout.json whole (creating the data folder) through the device's
// handle and returns its path. File-system failures throw std::filesystem::filesystem_error; the
// earlier record stays whole.
std::filesystem::path write_layout_file(const fs::Beneath& device, const std::filesystem::path& base,
                                        const QString& data_rel, const QString& music_rel, const QString& device_id,
                                        const QString& anchor, const QString& music_source,
                                        const QStringList& features = default_features(),
                                        const std::optional<Json>& legacy = std::nullopt,
                                        const std::optional<Json>& migrations = std::nullopt,
                                        const std::optional<Json>& extra = std::nullopt);

// A relative path from a setting, a request or a record in normal form ("/Music/./Pop/" ->
// "Music/Pop"; backslashes count as "/"); empty for nothing left. A ".." segment throws
// std::invalid_argument "布局路径不能包含 ..: '<value>'".
QString safe_rel(const QString& value);

// "fp:" + the first 16 hex digits of SHA-1 over "<label>|<total_bytes>".
QString fingerprint(const QString& label, long long total_bytes);

// The record's "schema" as an integer (absent = 0): numbers (cut toward zero), booleans and texts
// holding a whole decimal number; absent for anything else.
std::optional<long long> layout_schema_value(const Json& record);

// Refuses (std::filesystem::filesystem_error, EPERM) to create anything at a file-system root.
void ensure_not_filesystem_root(const std::filesystem::path& where);

namespace detail {
// The record's clock: local time now, unless a test installed another. Returns the previous one.
using Clock = std::function<QDateTime()>;
Clock set_layout_clock(Clock clock);
QString layout_now();
// Hiding a folder is a no-op here: the leading dot hides it.
void mark_hidden(const std::filesystem::path& path);
QString app_version();
}  // namespace detail

}  // namespace corvalen::devices

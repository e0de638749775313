#pragma once
// What the stores of account data share: reading a stored JSON document tolerantly, writing one
// privately and atomically, and deleting it.
#include "base/logging_setup.h"
#include "util/json.h"

#include <QString>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::providers::platform::account_files {

// The document at `path`: absent for a missing file (nothing logged) and for content that is not
// valid UTF-8 or not JSON, which logs `damaged_format` at WARNING with the path and the reason
// ("...: path=%s reason=%s"). Failures of the file system throw.
std::optional<Json> read(const std::filesystem::path& path, Logger& log, const char* damaged_format);

// Writes the document (indent 2, non-ASCII kept, no final line break) through a unique exclusive
// temporary with mode 0600 and an atomic rename; a missing folder is created with mode 0700.
void write(const std::filesystem::path& path, const Json& document);

// Deletes the file: true when it was there, false when it was missing; other failures throw.
bool remove(const std::filesystem::path& path);

// Sets the entry of `key` in its place, or appends it: stored files keep their order.
template <class T>
void put_entry(std::vector<std::pair<QString, T>>& entries, const QString& key, T value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(key, std::move(value));
}

// A member as a stored text: "" when missing or empty-like, else its text form.
QString stored_text(const Json& object, const char* key);

}  // namespace corvalen::providers::platform::account_files

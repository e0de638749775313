#pragma once
// The small memory of the update checks: when the last one ran, what it found, which source
// answered and which version the user skipped. Stored owner-only in update_state.json.
#include <QString>
#include <filesystem>

namespace corvalen::updates {

struct UpdateState {
  QString last_check_at{};
  QString last_result{};
  QString skipped_version{};
  QString source{};

  bool operator==(const UpdateState&) const = default;

  // The defaults when the file is missing, unreadable or damaged; never logs, never throws for
  // anything about the file.
  static UpdateState load(const std::filesystem::path& path);
  // Written whole through "<name>.tmp", mode 0600 from creation; throws
  // std::filesystem::filesystem_error and leaves an earlier file as it was.
  std::filesystem::path save(const std::filesystem::path& path) const;
};

// The local time to the second with its offset: 2025-01-31T21:05:33+08:00 (+00:00, never Z).
QString now_iso();

}  // namespace corvalen::updates

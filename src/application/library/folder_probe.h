#pragma once
// Whether folders can be opened now: each folder's listing is opened and closed at once, off the
// caller's thread, with one time limit for all of them. A folder that gives no answer in time (a
// stalled network share, a drive that hangs) counts as unreachable; its probe is left to finish
// on its own and is never waited for.
#include "util/seam.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <vector>

namespace corvalen::application {

struct FolderProbe {
  bool answered = false;  // false: no answer within the limit
  int error = 0;          // errno of the failed open; 0 when the folder opened
  bool empty = false;     // it opened and its listing began with no entry ("." and ".." aside)
  bool reachable() const { return answered && error == 0; }
  // The failure as a text for a person ("" when reachable).
  QString text(const QString& path) const;
};

inline constexpr std::chrono::milliseconds FOLDER_PROBE_LIMIT{2000};

// One probe per path, in the paths' order.
std::vector<FolderProbe> probe_folders(const QStringList& paths, std::chrono::milliseconds limit = FOLDER_PROBE_LIMIT);

// Test seam: opens and closes one folder's listing, returning 0 or the errno (then no folder
// counts as empty).
Seam<std::function<int(const QString&)>>& folder_opener();

}  // namespace corvalen::application

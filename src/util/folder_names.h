#pragma once
// Which names a folder may hold, from one listing of it: a name that no entry shares in its loose
// form (NFKC, case folded, without trailing dots and blanks) is not there under any file system's
// rule of equal names, so a run that asks about many names that are not there yet (a first sync,
// its first products) needs no look-up of each. A name a file system could also reach as another
// entry's short alias ("~"), and every name of a folder that cannot be listed, may be there: the
// caller looks it up as before. Safe to use from several threads.
#include <QHash>
#include <QSet>
#include <QString>
#include <filesystem>
#include <mutex>
#include <optional>

namespace corvalen::fs {

class FolderNames {
 public:
  // False only when `folder` surely holds no entry named `name` (one component). The folder is
  // listed when first asked about, links on its way followed as a look-up follows them.
  bool may_hold(const std::filesystem::path& folder, const QString& name);

 private:
  std::mutex mutex_;
  QHash<QString, std::optional<QSet<QString>>> folders_;  // loose entry names; absent: not listed
};

}  // namespace corvalen::fs

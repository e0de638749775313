#include "util/folder_names.h"

#include "util/fs.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>

namespace corvalen::fs {

namespace {

QString loose(QString name) {
  while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) name.chop(1);
  const bool ascii = std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x80; });
  return text::casefold(ascii ? name : text::nfkc(name));
}

// The loose forms of the folder's entries; none for a folder that is not there; absent when it
// cannot be listed.
std::optional<QSet<QString>> list(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return QSet<QString>{};
    return std::nullopt;
  }
  QSet<QString> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) names.insert(loose(text::from_utf8(e->d_name)));
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  return names;
}

}  // namespace

bool FolderNames::may_hold(const std::filesystem::path& folder, const QString& name) {
  if (name.contains(QLatin1Char('~'))) return true;
  // As the name's bytes read back, so that it meets its entry however the text was made.
  const QString key = loose(text::from_utf8(to_path(name).string()));
  const QString where = from_path(folder);
  const std::lock_guard lock(mutex_);
  auto it = folders_.find(where);
  if (it == folders_.end()) it = folders_.insert(where, list(folder));
  return !it->has_value() || (*it)->contains(key);
}

}  // namespace corvalen::fs

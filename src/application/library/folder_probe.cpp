#include "application/library/folder_probe.h"

#include "providers/local.h"
#include "util/repr.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace corvalen::application {
namespace {

// The errno of the open (0 when it opened), and whether its listing holds no entry.
std::pair<int, bool> open_folder(const QString& path) {
  // The folder scan's fault seams stand in for an open and a listing that fail here too.
  if (const auto open_fault = providers::detail::open_fault.get())
    if (const int err = open_fault(path)) return {err, false};
  const QByteArray bytes = path.toUtf8();
  DIR* dir = ::opendir(bytes.constData());
  if (!dir) return {errno ? errno : EIO, false};
  bool empty = true;
  errno = 0;
  const auto fault = providers::detail::listing_fault.get();
  for (const dirent* e; empty;) {
    if (const int err = fault ? fault(path, 0) : 0) {
      errno = err;
      break;
    }
    if (!(e = ::readdir(dir))) break;
    empty = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
  }
  // A listing that failed part of the way says nothing of the rest.
  if (empty && errno != 0) empty = false;
  ::closedir(dir);
  return {0, empty};
}

// What the probe threads and the waiting caller share; it outlives a caller that gave up.
struct Shared {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<FolderProbe> results;
  size_t pending = 0;
};

}  // namespace

Seam<std::function<int(const QString&)>>& folder_opener() {
  static Seam<std::function<int(const QString&)>> seam;
  return seam;
}

QString FolderProbe::text(const QString& path) const {
  if (!answered) return QStringLiteral("目录无响应（超过 2 秒）: ") + repr(path);
  if (error == 0) return {};
  return QStringLiteral("[Errno %1] %2: %3").arg(error).arg(QString::fromLocal8Bit(std::strerror(error)), repr(path));
}

std::vector<FolderProbe> probe_folders(const QStringList& paths, std::chrono::milliseconds limit) {
  auto shared = std::make_shared<Shared>();
  shared->results.resize(static_cast<size_t>(paths.size()));
  shared->pending = static_cast<size_t>(paths.size());
  const std::function<int(const QString&)> seam = folder_opener().get();
  std::function<std::pair<int, bool>(const QString&)> opener = open_folder;
  if (seam) opener = [seam](const QString& path) { return std::pair<int, bool>{seam(path), false}; };
  for (qsizetype i = 0; i < paths.size(); ++i) {
    std::thread([shared, opener, path = paths[i], i] {
      const auto [error, empty] = opener(path);
      std::lock_guard lock(shared->mutex);
      shared->results[static_cast<size_t>(i)] = {true, error, empty};
      if (--shared->pending == 0) shared->done.notify_all();
    }).detach();
  }
  std::unique_lock lock(shared->mutex);
  shared->done.wait_for(lock, limit, [&] { return shared->pending == 0; });
  return shared->results;  // a probe still running has answered = false
}

}  // namespace corvalen::application

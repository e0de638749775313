#pragma once
// Adding files the user picked one by one to the library and to one playlist, with a reason
// for every file that could not be added. Known content reuses its track; new content joins
// the music folder that holds it, or the one manual source.
#include "base/progress.h"
#include "domain/models.h"
#include "providers/local.h"
#include "storage/db.h"
#include "storage/library_repo.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::application {

inline const QString MANUAL_ROOT = storage::MANUAL_ROOT_PATH;
constexpr double HASH_TIMEOUT_S = 30.0;
constexpr double HEARTBEAT_SECONDS = 5.0;
// The least time between two writes of the files read into playlist members: a batch is much
// cheaper than an add per file, and a run that is killed loses at most this much of its adds.
constexpr double MEMBERSHIP_WRITE_SECONDS = 1.0;

struct ImportFilesResult {
  int imported = 0;
  int added = 0;
  int skipped_duplicate = 0;
  std::vector<std::pair<QString, QString>> failed;  // (file name, reason)

  // "已添加 N 首到「name」" and the non-zero counts after it.
  QString summary(const QString& playlist_name) const;
};

struct ImportFilesOptions {
  ProgressFn on_progress;
  // Test seams: the file reader (scan_file with the hashing limit) and the monotonic clock.
  std::function<domain::Track(const QString& path, double hash_deadline_s)> reader;
  std::function<double()> clock;
};

// Failures are listed in the order of `paths`. Members are written as the run goes; a run that
// ends early (an error, or the progress callback throwing) still adds the files it has read.
ImportFilesResult import_files(const QString& db_path, const QStringList& paths, int64_t playlist_id,
                               const ImportFilesOptions& options = {});

namespace detail {

// Music folders of the run: (source id, folder path with "~" expanded).
using LocalSources = std::vector<std::pair<int64_t, QString>>;

// Where a chosen file belongs: the first music folder holding it (links resolved), and the
// path text the folder scan gives that file; absent outside every folder.
struct FolderPlace {
  int64_t source_id = 0;
  QString scan_path;
};
std::optional<FolderPlace> source_for_path(const LocalSources& local_sources, const QString& path);

// Reason for a chosen file whose extension is not accepted, or absent when it is.
std::optional<QString> format_reason(const QString& file_name);

}  // namespace detail

}  // namespace corvalen::application

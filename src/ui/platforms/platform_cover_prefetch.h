#pragma once
// The covers of a platform's playlists, fetched into the local cover cache in the background
// while the list is already shown. The fetching threads never hold the program open for long
// and none outlives main: the last ones are joined when the program's statics go.
#include "providers/platform/base.h"

#include <QString>
#include <filesystem>
#include <functional>
#include <vector>

namespace corvalen::ui {

struct CoverPrefetch {
  std::vector<providers::platform::PlaylistMeta> metas;  // those without a cover address are skipped
  std::filesystem::path folder;                          // the cover cache
  // Asked after every fetch; false ends the run (the list was rebuilt or closed).
  std::function<bool()> keep_going;
  // Called on a fetching thread for each cover cached: (playlist id, file name in the folder).
  // False ends the run.
  std::function<bool(const QString& playlist_id, const QString& filename)> announce;
};

// Starts a run, three fetches at a time, each announced as soon as it is cached, in completion
// order. A failed fetch is skipped. Returns at once.
void start_cover_prefetch(CoverPrefetch run);

}  // namespace corvalen::ui

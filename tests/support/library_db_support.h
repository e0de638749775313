#pragma once
// Helpers for the library database tests: old-version fixture files and small track records.
#include "domain/models.h"

#include <QString>
#include <filesystem>
#include <vector>

namespace corvalen::test {

// Creates `db` from tests/data/<name>, with every "@DIR@" replaced by `dir`.
void load_library_fixture(const std::filesystem::path& db, const QString& name, const QString& dir);

// `n` tracks numbered from `from`, every field filled: "<root>/歌手<i % 40>/专辑<i % 7>/<i> 歌曲.mp3",
// titles "Title <i> abc<i % 97>", 500 artists, 300 albums, one in three FLAC, durations of two
// to six minutes. For the library's figures.
std::vector<domain::Track> numbered_tracks(const QString& root, int from, int n);

// A track with the fields the repository writes; the rest at their defaults.
domain::Track library_track(const QString& path, const QString& title = QStringLiteral("t"), const QString& artist = {},
                            const QString& album = {});

}  // namespace corvalen::test

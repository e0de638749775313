#pragma once
// Helpers for the library database tests: old-version fixture files and small track records.
#include "domain/models.h"

#include <QString>
#include <filesystem>

namespace corvalen::test {

// Creates `db` from tests/data/<name>, with every "@DIR@" replaced by `dir`.
void load_library_fixture(const std::filesystem::path& db, const QString& name, const QString& dir);

// A track with the fields the repository writes; the rest at their defaults.
domain::Track library_track(const QString& path, const QString& title = QStringLiteral("t"), const QString& artist = {},
                            const QString& album = {});

}  // namespace corvalen::test

#pragma once
// Recognises, by folder name alone, the download folders of music platform clients, and finds
// the topmost such folders below a music folder.
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::providers {

// Display name -> tokens (lower case, without blanks, underscores or hyphens); the first row
// whose token occurs in a name wins.
const std::vector<std::pair<QString, QStringList>>& platform_dir_tokens();

// Runs of white space, underscores and hyphen-minus removed, then full case folding.
QString normalize_dir_name(const QString& name);
// The platform's display name, or absent when the name is no platform folder.
std::optional<QString> platform_of_dir(const QString& name);
// The topmost platform folders at or below the root, depth first (entries in case-folded
// order), at most `max_depth` levels down. Raises no I/O error: unlistable folders are left out.
QStringList find_platform_dirs(const QString& root, int max_depth = 3);

}  // namespace corvalen::providers

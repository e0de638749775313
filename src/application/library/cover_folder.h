#pragma once
// The local folder of playlist cover pictures (platform covers downloaded on import, covers
// restored from a device). Flat files only; readers decode a picture by its content.
#include <filesystem>
#include <optional>

namespace corvalen::application {

// `base` itself when given, else the folder "covers" in the data folder; created with its
// parents (a failure, also a file in its place, throws std::filesystem::filesystem_error) and
// restricted to its owner where possible (a failure to restrict is ignored).
std::filesystem::path covers_dir(const std::optional<std::filesystem::path>& base = std::nullopt);

}  // namespace corvalen::application

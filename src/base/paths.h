#pragma once
// Where the program keeps its own data on the computer. Every call computes the paths anew from
// the environment; the log folder and the database paths of both front ends use the same rule.
#include <filesystem>

namespace corvalen::paths {

inline constexpr const char DATA_DIR_NAME[] = "corvalen";
inline constexpr const char DB_FILE_NAME[] = "corvalen.db";
inline constexpr const char CONFIG_FILE_NAME[] = "config.json";

// The base that holds the data folder: $APPDATA as it stands (not trimmed, not made absolute;
// empty means the working folder), else <home>/AppData/Roaming. Computes only; creates nothing.
std::filesystem::path data_base();
// "<base>/corvalen" without creating anything.
std::filesystem::path data_dir_path();
// The data folder "<base>/corvalen", created with its parents at every call; a failure to create
// it throws std::filesystem::filesystem_error.
std::filesystem::path data_dir();
// "<data folder>/corvalen.db"; the folder exists afterwards, the file is not created.
std::filesystem::path db_path();
// "<data folder>/config.json"; the folder exists afterwards, the file is not created.
std::filesystem::path config_path();

}  // namespace corvalen::paths

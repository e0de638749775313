#pragma once
// Where the program keeps its own data on the computer.
#include <filesystem>

namespace corvalen::paths {

// The base that holds the data folder: $APPDATA as it stands (even empty), else ~/AppData/Roaming.
// Computes only; creates nothing.
std::filesystem::path data_base();
// The data folder "<base>/corvalen", created with its parents at every call.
std::filesystem::path data_dir();
// "<data folder>/corvalen.db"; the folder exists afterwards, the file is not created.
std::filesystem::path db_path();
// "<data folder>/config.json"; the folder exists afterwards, the file is not created.
std::filesystem::path config_path();

}  // namespace corvalen::paths

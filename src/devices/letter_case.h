#pragma once
// Whether a medium ignores letter case in names, as FAT and exFAT do: there two names that differ
// only in case reach one file. Told by the file system's type where it is known (the mount table,
// the kernel's type of the file system), else by looking a folder up under its name in another
// case. Reads only.
#include <QString>
#include <filesystem>

namespace corvalen::devices {

// `folder` is an existing folder on the medium whose name has letters in it (a device's data
// folder); `filesystem` the type discovery read for the device ("vfat", "exfat"), empty when not
// known. False when nothing says so (a folder that cannot be looked at included).
bool medium_folds_case(const std::filesystem::path& folder, const QString& filesystem = QString());

}  // namespace corvalen::devices

#pragma once
// Whether and how a medium ignores letter case in names, as FAT and exFAT do: there two names
// that differ only in case reach one file. Told by the file system's type where it is known (the
// type discovery read, the kernel's type of the file system); otherwise, and for drivers that run
// in user space (FAT and exFAT through FUSE report only "fuse" or "fuseblk"), by looking an entry
// up under its name in another case: on a medium that ignores case the look-up reaches the entry,
// although the folder lists no entry of that spelling. Inode numbers say nothing here, since a
// user-space driver may number each looked-up name anew. Reads only.
#include "util/text.h"

#include <QString>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::devices {

// `folder` is a folder on the medium (a device's data folder; when it is missing, the folder that
// would hold it is asked instead); `filesystem` the type discovery read for the device ("vfat",
// "exfat"), empty when not known. FAT (by that type or the kernel's) compares the ASCII letters
// alone, as Linux's driver does; exFAT by its up-case table; a medium found to ignore case only
// by the look-up compares as exFAT does. Exact when nothing says it ignores case (a medium that
// cannot be looked at, or one whose folders hold no name with a letter).
text::CaseRule medium_folds_case(const std::filesystem::path& folder, const QString& filesystem = QString());

// A name as the medium compares it (text::case_key): on one that ignores letter case by its rule,
// each character to one (so "Die Straße" and "Die Strasse" are two names there), never a fuller
// folding; on one that keeps case, the name itself. Two names reach one file exactly when their
// keys are equal.
QString medium_name_key(const QString& name, text::CaseRule folds_case);

namespace detail {

// How the probe looks at a medium: the entry names of a folder (absent when it cannot be listed),
// the status of a path without following a final link (false when there is none), and the kernel's
// type of the file system that holds a path (statfs f_type; absent when it cannot be asked). Tests
// stand in for a medium here; empty members restore the system's.
struct MediumLookups {
  std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& folder)> list{};
  std::function<bool(const std::filesystem::path& path, struct stat& st)> status{};
  std::function<std::optional<unsigned long>(const std::filesystem::path& path)> kernel_type{};
};
// The kernel's types of FAT (msdos, vfat) and exFAT.
inline constexpr unsigned long MSDOS_MAGIC = 0x4d44;
inline constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;
// Returns the previous lookups.
MediumLookups set_medium_lookups(MediumLookups lookups);
// The system's listing: the entry names of a folder, absent when it cannot be listed.
std::optional<std::vector<std::string>> folder_entries(const std::filesystem::path& folder);

}  // namespace detail

}  // namespace corvalen::devices

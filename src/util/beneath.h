#pragma once
// A folder opened once as a handle, and file work below it that never leaves it. Every path is
// resolved relative to the handle with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): a link
// anywhere on the way is refused (ELOOP), never followed, and nothing climbs out (EXDEV).
// Folders are made with mkdirat, entries removed with unlinkat and renamed with renameat2, each
// relative to a handle of its folder, so nothing is ever created at or above the root however
// the folders change meanwhile. A subclass's check() runs before every change made by path.
//
// Work on many entries of one folder (a copy through its ".part", the check of what landed, the
// rename onto its name) goes through a Folder instead: the folder is resolved once and each
// entry is one name looked up in it alone, never through a link.
//
// Paths are handed in as full paths below the root (the root as given, or as it resolves);
// the handle works out the part below the root itself.
#include "util/fs.h"
#include "util/text.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace corvalen::fs {

// What is at a path, the last component not followed.
struct EntryStatus {
  mode_t mode = 0;
  int64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  bool regular() const;
  bool directory() const;
  bool link() const;
};

// One entry of a folder: its name and its type as the folder lists it (S_IFREG, S_IFDIR,
// S_IFLNK, ...; the entry's own type, links not followed).
struct DirEntry {
  std::string name;
  mode_t type = 0;
};

class Beneath {
 public:
  class Folder;

  // Opens `root` (O_PATH | O_DIRECTORY; the root itself is the caller's choice, so links in its
  // own path are followed). Throws std::filesystem::filesystem_error.
  explicit Beneath(const stdfs::path& root);
  virtual ~Beneath();
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;

  const stdfs::path& root() const { return root_; }
  int root_fd() const { return root_fd_.get(); }
  // Runs before every change below the root and wherever a caller asks; throws to stop the
  // change. The plain folder checks nothing.
  virtual void check() const {}

  // Whether `p` names the root or something below it (compared as written, "." and ".." resolved
  // lexically).
  bool contains(const stdfs::path& p) const;
  // The part of `p` below the root ("" for the root); a path outside throws EXDEV.
  std::string relative(const stdfs::path& p) const;

  // ---- reading ----

  // Absent when nothing is there (also when a folder on the way is missing or a file). A link on
  // the way throws ELOOP; a link at the end is reported as the link.
  std::optional<EntryStatus> status(const stdfs::path& p) const;
  bool exists(const stdfs::path& p) const { return status(p).has_value(); }
  // A folder for listing and syncing (O_RDONLY | O_DIRECTORY).
  UniqueFd open_folder(const stdfs::path& dir) const;
  // A regular file for reading, never waited on and never through a link (NOT_REGULAR, ELOOP).
  UniqueFd open_read(const stdfs::path& file) const;
  // Absent when the file is missing; larger than `max_bytes` throws EFBIG.
  std::optional<std::string> read_if_exists(const stdfs::path& file, size_t max_bytes = SIZE_MAX) const;
  // The entries of a folder, "." and ".." left out, in the order the folder lists them.
  std::vector<DirEntry> list(const stdfs::path& dir) const;

  // ---- changing (each runs check() first) ----

  // Makes every missing folder from the root down to `dir`. A link or a file on the way refuses.
  void make_dirs(const stdfs::path& dir) const;
  // A new file (O_CREAT | O_EXCL | O_NOFOLLOW) for writing; EEXIST when anything is there.
  UniqueFd create_new(const stdfs::path& file, mode_t mode = 0644) const;
  // The whole file written atomically: a unique temporary sibling, fsync, check(), rename over
  // the target, folder fsync. The folder must exist.
  void write_atomic(const stdfs::path& file, std::string_view bytes) const;
  // The same for a name that must be new: an existing file stays and the answer is false.
  bool write_new(const stdfs::path& file, std::string_view bytes) const;
  // Renames an entry (a link is renamed itself). With `noreplace` an existing target is left
  // alone and the answer is false; otherwise it is replaced.
  bool rename(const stdfs::path& from, const stdfs::path& to, bool noreplace = true) const;
  // Removes a file or a link (never what it points to); false when nothing was there.
  bool remove(const stdfs::path& p) const;
  // Removes a file or a link the caller made itself (a temporary, a half-written copy) without
  // check(): cleaning up creates nothing, and also runs after the device went away. Failures
  // are ignored.
  void discard(const stdfs::path& p) const noexcept;
  // Removes an empty folder; false when nothing was there.
  bool remove_dir(const stdfs::path& p) const;
  // fsync of a folder, so that a rename in it survives an unplug.
  void sync_folder(const stdfs::path& dir) const;

  // The raw resolution: `rel` (below the root) opened relative to the root handle. -1 with errno
  // on failure.
  int open_at(const std::string& rel, int flags, mode_t mode = 0) const;

  // The folder `dir` (the root or below it) opened once for work on the entries it holds. A link
  // on the way throws ELOOP, a missing folder ENOENT.
  Folder folder(const stdfs::path& dir) const;

 private:
  // The folder that holds `p` (O_PATH, or O_RDONLY for `readable`) and the last component.
  std::pair<UniqueFd, std::string> parent_of(const stdfs::path& p, bool readable = false) const;
  // unlinkat of `p` with `flags` after check(); false when nothing was there.
  bool unlink_entry(const stdfs::path& p, int flags, const char* what) const;

  stdfs::path root_;
  stdfs::path root_resolved_;
  UniqueFd root_fd_;
};

// A folder below a root, resolved once, for a stretch of work on the entries it holds directly
// (a file, its ".part", the rename between them). Every name is one component looked up in this
// folder alone: a link under it is never followed. The folder of the root itself is the root's
// own handle.
//
// Changes made here do not run the root's check() each: the user calls check() where a stretch
// of work begins to write and before the step that commits it. check() also confirms that the
// folder is still the one its path below the root leads to, so a folder moved away or replaced
// by a link meanwhile gets no more than the work already begun in it.
class Beneath::Folder {
 public:
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  // The folder's full path, as given (for messages and for paths of its entries).
  const stdfs::path& path() const { return path_; }
  stdfs::path path_of(const std::string& name) const { return path_ / name; }
  int fd() const { return fd_; }

  // The root's check(), then whether the folder still lies at its path: a link there now throws
  // ELOOP, another folder or none ENOENT.
  void check() const;

  // What is under `name`, a link not followed; absent when nothing is there.
  std::optional<EntryStatus> status(const std::string& name) const;
  // A regular file for reading, never waited on and never through a link (NOT_REGULAR, ELOOP);
  // `size`, when given, gets its size.
  UniqueFd open_read(const std::string& name, int64_t* size = nullptr) const;
  // A new file for writing (O_CREAT | O_EXCL | O_NOFOLLOW); EEXIST when anything is there.
  UniqueFd create_new(const std::string& name, mode_t mode = 0644) const;
  // Renames an entry of this folder (a link is renamed itself); with `noreplace` an existing
  // target stays and the answer is false.
  bool rename(const std::string& from, const std::string& to, bool noreplace = true) const;
  // Removes a file or a link; false when nothing was there.
  bool remove(const std::string& name) const;
  // Removes a file this folder's user made itself (a half-written copy); failures are ignored.
  void discard(const std::string& name) const noexcept;
  // Whether the folder lists an entry of exactly this name, not merely one that a file system
  // ignoring letter case takes for it.
  bool lists(const std::string& name) const;

 private:
  friend class Beneath;
  Folder(const Beneath& owner, stdfs::path path, std::string rel);

  const Beneath* owner_;
  stdfs::path path_;
  std::string rel_;  // below the root; empty for the root itself
  UniqueFd own_;     // the folder's handle; none for the root, whose handle the owner keeps
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

namespace detail {

// Test seam: while on, the entries of every Folder answer to their names in any letter case, as
// those of a medium of that rule do (true: an exFAT medium, compared by its upcase table; ASCII: a
// FAT one, text::case_key): each name given to a Folder's operations is taken for the entry whose
// name equals it but for case. Returns the previous setting.
text::CaseRule set_case_blind_folders(text::CaseRule rule);
// Test seam: while `asks` is above 0, a name whose entry a Folder removed (every spelling of it
// while folders are case-blind) goes on answering the next `asks` look-ups (status, and a rename
// onto it that must not replace) as the removed entry, although the folder lists it no more: so a
// user-space driver answers a name it looked up before, for a while after the unlink. Returns the
// previous count; 0 ends it and forgets the names.
int set_lingering_names(int asks);

}  // namespace detail

// The failure a refused resolution gives: what the system said, in words that name the cause
// (a link on the way, a path that leaves the root).
[[noreturn]] void throw_beneath_error(const char* what, const stdfs::path& p, int err);

}  // namespace corvalen::fs

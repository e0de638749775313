/*
 * Does file work strictly below one root folder by opening handles relative to the root's
 * descriptor and refusing symbolic links on the way. Beneath turns a path into a relative one,
 * opens its parent with open_at and then acts on the last name inside that handle, so a path
 * swapped meanwhile cannot redirect the step. Folder keeps one such handle for repeated work on
 * plain names and can check that its path still leads to the same folder. Errors are thrown with
 * their errno, while a missing entry often comes back as an empty or false result. Two
 * process-wide test seams can make Folder treat names as case-blind or let removed names answer
 * for a while.
 */
#include "util/beneath.h"

#include "util/errors.h"
#include "util/resolved_root.h"
#include "util/text.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvalen::fs {

namespace {

// Refuses paths that leave the starting folder and links in any component, the last one included.
constexpr uint64_t RESOLVE_FLAGS = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

std::atomic<text::CaseRule::Kind>& case_blind_kind() {
  static std::atomic<text::CaseRule::Kind> kind{text::CaseRule::EXACT};
  return kind;
}

text::CaseRule case_blind() { return case_blind_kind().load(std::memory_order_relaxed); }

// A name as a case-blind folder of the test seam compares it: by the seam's rule (an exFAT
// volume's up-case table, or FAT's ASCII letters).
std::string blind_key(const std::string& name) {
  return text::to_utf8(text::case_key(text::from_utf8(name), case_blind()));
}

// The test seam's removed names that still answer: per folder path and name (upcased while
// folders are case-blind), the status the removed entry answers with and how many
// more look-ups it answers.
struct Lingering {
  // 0 turns the seam off. It is atomic so that the usual look-up can skip the mutex.
  std::atomic<int> asks{0};
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::pair<int, EntryStatus>> names;
};

Lingering& lingering() {
  static Lingering l;
  return l;
}

// Names are folded under the rule in force at the call, so storing and looking up agree only while
// that rule stays the same.
std::pair<std::string, std::string> lingering_key(const stdfs::path& folder, std::string name) {
  if (case_blind()) name = blind_key(name);
  return {folder.string(), std::move(name)};
}

// What a removed name still answers (one look-up spent), when the seam keeps it.
std::optional<EntryStatus> lingering_answer(const stdfs::path& folder, const std::string& name) {
  Lingering& l = lingering();
  if (l.asks.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const std::lock_guard lock(l.mutex);
  const auto it = l.names.find(lingering_key(folder, name));
  if (it == l.names.end()) return std::nullopt;
  const EntryStatus st = it->second.second;
  if (--it->second.first <= 0) l.names.erase(it);
  return st;
}

// The name of the folder's entry that `name` reaches: itself, unless a case-blind folder holds an
// entry whose name equals it but for letter case, as the seam's rule compares them.
std::string entry_reached(int folder_fd, const std::string& name) {
  if (!case_blind()) return name;
  std::string found = name;
  const std::string wanted = blind_key(name);
  each_entry_name(folder_fd, [&](const char* entry) {
    if (std::strcmp(entry, name.c_str()) != 0 && blind_key(entry) != wanted) return true;
    found = entry;
    return false;
  });
  return found;
}

// openat2 through the raw system call (the C library has no wrapper for it).
int openat2_raw(int dir, const char* rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode with EINVAL when nothing is to be created, unlike openat,
  // which ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_FLAGS;
  for (;;) {
    const long r = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // EAGAIN is the kernel saying that a concurrent rename or mount kept it from proving the path
    // stays beneath; trying again is the expected answer.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// Kernels before openat2: the same walk by hand, one component at a time, no link followed.
int openat_walk(int dir, const std::string& rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  for (const auto& part : stdfs::path(rel)) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(s);
  }
  // An empty path or "." means the starting folder itself.
  if (parts.empty()) return ::openat(dir, ".", flags | O_CLOEXEC, mode);
  // A duplicate, because cur is closed and replaced at each step and the caller's descriptor must
  // stay open.
  UniqueFd cur(::dup(dir));
  if (!cur) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    struct stat st {};
    if (::fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // Without this test the open below would report a link as ENOTDIR, which is_absent counts as
    // "nothing there", instead of as a refused link.
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    const int next = ::openat(cur.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    cur.reset(next);
  }
  return ::openat(cur.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Tries openat2 until the kernel answers ENOSYS once, then uses the walk for the rest of the
// process. Any other error is a real answer and is returned. Threads racing on the flag at worst
// repeat the failed call.
int open_beneath(int dir, const std::string& rel, int flags, mode_t mode) {
  static std::atomic<bool> have_openat2{true};
  if (have_openat2.load(std::memory_order_relaxed)) {
    const int fd = openat2_raw(dir, rel.empty() ? "." : rel.c_str(), flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    have_openat2.store(false, std::memory_order_relaxed);
  }
  return openat_walk(dir, rel, flags, mode);
}

// ENOTDIR counts too: when a is a file, nothing can exist at a/b.
bool is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

// The time is joined into nanoseconds: 2 s and 5 ns become 2000000005.
EntryStatus entry_status(const struct stat& st) {
  return EntryStatus{st.st_mode, static_cast<int64_t>(st.st_size), st.st_dev, st.st_ino,
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// The entry `name` of the open folder `dir`, a link not followed; absent when nothing is there.
std::optional<EntryStatus> status_in(int dir, const std::string& name, const stdfs::path& shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_absent(errno)) return std::nullopt;
    throw_fs_error("stat", shown.string(), errno);
  }
  return entry_status(st);
}

// O_EXCL makes a taken name fail with EEXIST, even when it is a link that points nowhere.
UniqueFd create_new_in(int dir, const std::string& name, const stdfs::path& shown, mode_t mode) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw_fs_error("open", shown.string(), errno);
  return UniqueFd(fd);
}

// False means only that noreplace was asked for and the target name is taken; every other failure
// throws.
bool rename_between(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name, bool noreplace,
                    const stdfs::path& from, const stdfs::path& to) {
  const int err = rename_at(from_dir, from_name, to_dir, to_name, noreplace ? RENAME_NOREPLACE : 0u, from, to);
  if (err == 0) return true;
  if (noreplace && (err == EEXIST || err == ENOTEMPTY)) return false;
  throw stdfs::filesystem_error("rename", from, to, std::error_code(err, std::generic_category()));
}

// A name of a Folder's entry is one component: anything else could lead through a link on the way.
const std::string& one_component(const std::string& name, const stdfs::path& dir) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw_beneath_error("resolve", dir / name, EINVAL);
  return name;
}

}  // namespace

// Never returns. The two link and boundary errors get their own wording, but the code passed on is
// still err, which callers catch and test with is_absent.
void throw_beneath_error(const char* what, const stdfs::path& p, int err) {
  if (err == ELOOP) throw_fs_error("路径经过符号链接，已拒绝", p.string(), err);
  if (err == EXDEV) throw_fs_error("路径离开了所在的根目录，已拒绝", p.string(), err);
  throw_fs_error(what, p.string(), err);
}

bool EntryStatus::regular() const { return S_ISREG(mode); }
bool EntryStatus::directory() const { return S_ISDIR(mode); }
bool EntryStatus::link() const { return S_ISLNK(mode); }

// The root itself may be reached through links, since O_NOFOLLOW is not set; the refusal starts
// below it. Later work begins from this descriptor, so it stays with the same folder even if the
// root's path is renamed.
Beneath::Beneath(const stdfs::path& root) : root_(normal_path(root)) {
  const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_fs_error("open folder", root_.string(), errno);
  root_fd_.reset(fd);
  std::error_code ec;
  // The resolved spelling lets callers pass paths either way; if it cannot be found, the given
  // spelling serves for both.
  root_resolved_ = stdfs::canonical(root_, ec);
  if (ec) root_resolved_ = root_;
}

Beneath::~Beneath() = default;

// Compares paths only and does not look up p on disk, so true does not mean that the entry exists.
bool Beneath::contains(const stdfs::path& p) const {
  const stdfs::path n = normal_path(p);
  return path_below(root_, n) || path_below(root_resolved_, n);
}

// With a root given as /link/r that resolves to /data/r, both /link/r/a/b and /data/r/a/b yield
// a/b. The root itself yields an empty string, which several callers treat specially. A path
// outside throws with EXDEV.
std::string Beneath::relative(const stdfs::path& p) const {
  const stdfs::path n = normal_path(p);
  std::optional<stdfs::path> rel = path_below(root_, n);
  if (!rel) rel = path_below(root_resolved_, n);
  if (!rel) throw_beneath_error("resolve", p, EXDEV);
  return rel->string();
}

int Beneath::open_at(const std::string& rel, int flags, mode_t mode) const {
  return open_beneath(root_fd_.get(), rel, flags, mode);
}

// For a/b/c.txt this gives a handle on a/b and the name c.txt; for c.txt alone the parent is empty
// and the root is opened. Pass readable when the handle will be synced, because fsync fails on an
// O_PATH descriptor.
std::pair<UniqueFd, std::string> Beneath::parent_of(const stdfs::path& p, bool readable) const {
  const stdfs::path rel = relative(p);
  if (rel.empty()) throw_beneath_error("resolve", p, EINVAL);  // the root has no folder of its own here
  const int fd = open_at(rel.parent_path().string(), (readable ? O_RDONLY : O_PATH) | O_DIRECTORY);
  if (fd < 0) throw_beneath_error("open folder", p.parent_path(), errno);
  return {UniqueFd(fd), rel.filename().string()};
}

// The last component is not followed, so a link there is reported as a link, while a link on the
// way throws. A missing parent gives an empty result, just like a missing entry.
std::optional<EntryStatus> Beneath::status(const stdfs::path& p) const {
  const stdfs::path rel = relative(p);
  if (rel.empty()) {
    struct stat st {};
    if (::fstat(root_fd_.get(), &st) != 0) throw_fs_error("stat", p.string(), errno);
    return entry_status(st);
  }
  const int dir = open_at(rel.parent_path().string(), O_PATH | O_DIRECTORY);
  if (dir < 0) {
    if (is_absent(errno)) return std::nullopt;
    throw_beneath_error("stat", p, errno);
  }
  const UniqueFd guard(dir);
  return status_in(dir, rel.filename().string(), p);
}

// An empty relative path opens the root afresh, since the O_PATH handle kept in root_fd_ cannot be
// read.
UniqueFd Beneath::open_folder(const stdfs::path& dir) const {
  const int fd = open_at(relative(dir), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw_beneath_error("open folder", dir, errno);
  return UniqueFd(fd);
}

UniqueFd Beneath::open_read(const stdfs::path& file) const {
  auto [dir, name] = parent_of(file);
  return open_regular_at(dir.get(), name, file, false);
}

std::optional<std::string> Beneath::read_if_exists(const stdfs::path& file, size_t max_bytes) const {
  UniqueFd fd;
  // Only the opening may mean "absent". A link on the way is no absence and throws, and so does a
  // failure while reading.
  try {
    fd = open_read(file);
  } catch (const stdfs::filesystem_error& e) {
    if (is_absent(e.code().value())) return std::nullopt;
    throw;
  }
  return read_all(fd.get(), file, max_bytes);
}

std::vector<DirEntry> Beneath::list(const stdfs::path& dir) const {
  UniqueFd fd = open_folder(dir);
  DIR* d = ::fdopendir(fd.get());
  if (!d) throw_fs_error("list folder", dir.string(), errno);
  // After fdopendir succeeds the stream owns the descriptor and closedir closes it; keeping it in
  // fd as well would close it twice. If fdopendir fails, fd still closes it.
  fd.release();
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = 0;
    switch (e->d_type) {
      case DT_REG: type = S_IFREG; break;
      case DT_DIR: type = S_IFDIR; break;
      case DT_LNK: type = S_IFLNK; break;
      case DT_FIFO: type = S_IFIFO; break;
      case DT_SOCK: type = S_IFSOCK; break;
      case DT_CHR: type = S_IFCHR; break;
      case DT_BLK: type = S_IFBLK; break;
      // Some file systems leave the type unknown, so it is asked for here without following a
      // link.
      default: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
      }
    }
    out.push_back({name, type});
  }
  // Taken before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) throw_fs_error("list folder", dir.string(), err);
  return out;
}

// Creates each missing level and then opens it relative to the one before. An existing entry is
// accepted at mkdirat, but the open right after fails if it is a file or a link. Levels made
// before a failure stay in place.
void Beneath::make_dirs(const stdfs::path& dir) const {
  check();
  const stdfs::path rel = relative(dir);
  UniqueFd cur(::dup(root_fd_.get()));
  if (!cur) throw_fs_error("open folder", root_.string(), errno);
  stdfs::path walked = root_;
  for (const auto& part : rel) {
    walked /= part;
    if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      throw_fs_error("mkdir", walked.string(), errno);
    const int next = open_beneath(cur.get(), part.string(), O_PATH | O_DIRECTORY, 0);
    if (next < 0) throw_beneath_error("mkdir", walked, errno);
    cur.reset(next);
  }
}

UniqueFd Beneath::create_new(const stdfs::path& file, mode_t mode) const {
  check();
  auto [dir, name] = parent_of(file);
  return create_new_in(dir.get(), name, file, mode);
}

void Beneath::write_atomic(const stdfs::path& file, std::string_view bytes) const {
  check();
  auto [dir, name] = parent_of(file, true);
  // check() is also handed in as a callback, so it can run again inside the write and not only
  // before it.
  write_file_atomic_at(dir.get(), name, bytes, file, 0644, [this] { check(); });
  // The new name is durable only once its folder is synced too. A failure here throws although the
  // file may already be in place.
  if (int err = fsync_dir_fd(dir.get(), file.parent_path()))
    throw_fs_error("fsync folder", file.parent_path().string(), err);
}

// Like write_atomic, but a false from the write ends it early and the folder is not synced.
bool Beneath::write_new(const stdfs::path& file, std::string_view bytes) const {
  check();
  auto [dir, name] = parent_of(file, true);
  if (!write_file_atomic_at(
          dir.get(), name, bytes, file, 0644, [this] { check(); }, true))
    return false;
  if (int err = fsync_dir_fd(dir.get(), file.parent_path()))
    throw_fs_error("fsync folder", file.parent_path().string(), err);
  return true;
}

bool Beneath::rename(const stdfs::path& from, const stdfs::path& to, bool noreplace) const {
  check();
  auto [from_dir, from_name] = parent_of(from);
  auto [to_dir, to_name] = parent_of(to);
  return rename_between(from_dir.get(), from_name, to_dir.get(), to_name, noreplace, from, to);
}

bool Beneath::remove(const stdfs::path& p) const { return unlink_entry(p, 0, "unlink"); }

// Best-effort clean-up: errors are dropped, and check() is not called, unlike in remove().
void Beneath::discard(const stdfs::path& p) const noexcept {
  try {
    auto [dir, name] = parent_of(p);
    ::unlinkat(dir.get(), name.c_str(), 0);
  } catch (...) {
  }
}

bool Beneath::remove_dir(const stdfs::path& p) const { return unlink_entry(p, AT_REMOVEDIR, "rmdir"); }

// Shared by remove and remove_dir, which differ only in the flag. True means this call removed the
// entry; false means the entry or a folder on the way was not there.
bool Beneath::unlink_entry(const stdfs::path& p, int flags, const char* what) const {
  check();
  std::pair<UniqueFd, std::string> parent;
  try {
    parent = parent_of(p);
  } catch (const stdfs::filesystem_error& e) {
    if (is_absent(e.code().value())) return false;
    throw;
  }
  if (::unlinkat(parent.first.get(), parent.second.c_str(), flags) == 0) return true;
  if (is_absent(errno)) return false;
  throw_fs_error(what, p.string(), errno);
}

Beneath::Folder Beneath::folder(const stdfs::path& dir) const { return Folder(*this, dir, relative(dir)); }

// Holds a pointer to the owner, which must outlive the Folder. For the root it borrows the owner's
// descriptor; for any other folder it opens its own and notes device and inode for check().
Beneath::Folder::Folder(const Beneath& owner, stdfs::path path, std::string rel)
    : owner_(&owner), path_(std::move(path)), rel_(std::move(rel)), fd_(owner.root_fd()) {
  if (rel_.empty()) return;
  own_.reset(owner.open_at(rel_, O_PATH | O_DIRECTORY));
  if (!own_) throw_beneath_error("open folder", path_, errno);
  struct stat st {};
  if (::fstat(own_.get(), &st) != 0) throw_fs_error("stat", path_.string(), errno);
  fd_ = own_.get();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

// Confirms that the path still leads to the folder opened at construction; if another one now
// stands there, the numbers differ and it throws with ENOENT. The other Folder methods work on the
// held handle and do not call this, so a caller that depends on the path must do so.
void Beneath::Folder::check() const {
  owner_->check();
  if (rel_.empty()) return;  // the root's handle itself
  struct stat st {};
  int err = 0;
  if (rel_.find('/') == std::string::npos) {
    // One step below the root: the entry itself, not followed.
    if (::fstatat(owner_->root_fd(), rel_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      err = errno;
    else if (S_ISLNK(st.st_mode))
      err = ELOOP;
  } else {
    // Deeper folders are walked again from the root, so a link put in at any level is noticed.
    const UniqueFd now(owner_->open_at(rel_, O_PATH | O_DIRECTORY));
    if (!now || ::fstat(now.get(), &st) != 0) err = errno;
  }
  if (err == 0 && (st.st_dev != dev_ || st.st_ino != ino_)) err = ENOENT;
  if (err != 0) throw_beneath_error("open folder", path_, err);
}

std::optional<EntryStatus> Beneath::Folder::status(const std::string& name) const {
  // A lingering answer wins over the disk and uses up one of its look-ups.
  if (std::optional<EntryStatus> st = lingering_answer(path_, name)) return st;
  return status_in(fd_, entry_reached(fd_, one_component(name, path_)), path_of(name));
}

UniqueFd Beneath::Folder::open_read(const std::string& name, int64_t* size) const {
  return open_regular_at(fd_, entry_reached(fd_, one_component(name, path_)), path_of(name), false, size);
}

UniqueFd Beneath::Folder::create_new(const std::string& name, mode_t mode) const {
  return create_new_in(fd_, entry_reached(fd_, one_component(name, path_)), path_of(name), mode);
}

bool Beneath::Folder::rename(const std::string& from, const std::string& to, bool noreplace) const {
  // While a removed name lingers it counts as taken, so a rename that must not replace is turned
  // down.
  if (noreplace && lingering_answer(path_, to)) return false;
  return rename_between(fd_, entry_reached(fd_, one_component(from, path_)), fd_,
                        entry_reached(fd_, one_component(to, path_)), noreplace, path_of(from), path_of(to));
}

bool Beneath::Folder::remove(const std::string& name) const {
  const std::string& reached = entry_reached(fd_, one_component(name, path_));
  // What the name reached, kept only while removed names linger (a test seam).
  const int asks = lingering().asks.load(std::memory_order_relaxed);
  // Has to be read before the unlink, since afterwards there is nothing left to ask.
  const std::optional<EntryStatus> before =
      asks > 0 ? status_in(fd_, reached, path_of(name)) : std::optional<EntryStatus>();
  if (::unlinkat(fd_, reached.c_str(), 0) != 0) {
    if (is_absent(errno)) return false;
    throw_fs_error("unlink", path_of(name).string(), errno);
  }
  if (before) {
    const std::lock_guard lock(lingering().mutex);
    lingering().names[lingering_key(path_, name)] = {asks, *before};
  }
  return true;
}

// Tests the name itself because one_component throws. "." and ".." need no test: without
// AT_REMOVEDIR, unlinkat does not remove folders.
void Beneath::Folder::discard(const std::string& name) const noexcept {
  if (name.empty() || name.find('/') != std::string::npos) return;
  try {
    ::unlinkat(fd_, entry_reached(fd_, name).c_str(), 0);
  } catch (...) {
  }
}

// Compares exact spelling in the listing, whatever the case rule, and ignores lingering names. It
// therefore tells how an entry is really written.
bool Beneath::Folder::lists(const std::string& name) const {
  bool found = false;
  const int err = each_entry_name(fd_, [&](const char* entry) {
    found = name == entry;
    return !found;
  });
  if (err != 0) throw_fs_error("list folder", path_.string(), err);
  return found;
}

// Returns the former rule so that a test can put it back.
text::CaseRule detail::set_case_blind_folders(text::CaseRule rule) { return case_blind_kind().exchange(rule.kind()); }

// Returns the former count. Zero or less switches the seam off and forgets the stored names; a
// negative value is stored as 0. A new positive count applies to later removals, while names
// already stored keep theirs.
int detail::set_lingering_names(int asks) {
  Lingering& l = lingering();
  const std::lock_guard lock(l.mutex);
  if (asks <= 0) l.names.clear();
  return l.asks.exchange(std::max(0, asks));
}

// Opens the folder readable, as fsync requires, and throws if the sync fails.
void Beneath::sync_folder(const stdfs::path& dir) const {
  const UniqueFd fd = open_folder(dir);
  if (int err = fsync_dir_fd(fd.get(), dir)) throw_fs_error("fsync folder", dir.string(), err);
}

}  // namespace corvalen::fs

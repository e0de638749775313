#include "application/device/device_media.h"

#include "domain/audio_formats.h"
#include "providers/local.h"
#include "util/fs.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <deque>
#include <mutex>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

const std::set<QString> SKIP_DIR_NAMES = {
    QStringLiteral("System Volume Information"),
    QStringLiteral("$RECYCLE.BIN"),
    QStringLiteral(".Trashes"),
    QStringLiteral(".Trash"),
    QStringLiteral(".Spotlight-V100"),
    QStringLiteral(".fseventsd"),
    QStringLiteral(".DocumentRevisions-V100"),
    QStringLiteral(".TemporaryItems"),
    QStringLiteral(".corvalen"),
    QStringLiteral("corvalen"),
};

namespace detail {

std::vector<DirEntry> list_dir(const stdfs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw stdfs::filesystem_error("list", dir, std::error_code(errno, std::generic_category()));
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // File systems that give no type in the listing: ask for the entry itself, never its target.
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // A symbolic link is neither folder nor file, so it is never followed.
    out.push_back({stdfs::path(name), type == DT_DIR, type == DT_REG});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err) throw stdfs::filesystem_error("list", dir, std::error_code(err, std::generic_category()));
  return out;
}

namespace {
std::mutex& lister_mutex() {
  static std::mutex m;
  return m;
}
ListDirFn& lister() {
  static ListDirFn fn = list_dir;
  return fn;
}
ListDirFn current_lister() {
  std::lock_guard lock(lister_mutex());
  return lister();
}
}  // namespace

ListDirFn set_list_dir(ListDirFn fn) {
  std::lock_guard lock(lister_mutex());
  ListDirFn previous = std::move(lister());
  lister() = fn ? std::move(fn) : ListDirFn(list_dir);
  return previous;
}

bool is_audio_name(const QString& name) {
  if (name.startsWith(QLatin1Char('.'))) return false;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A dot that is the first or the last character leaves the name without an extension.
  if (dot <= 0 || dot == name.size() - 1) return false;
  return domain::is_audio_ext(text::lower(name.mid(dot)));
}

bool is_parked_name(const QString& name) {
  return !name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".off"), Qt::CaseSensitive);
}

}  // namespace detail

struct DeviceFileWalk::State {
  struct Folder {
    stdfs::path path;
    QString rel;  // relative to the root, "" for the root itself
  };
  Kind kind;
  detail::ListDirFn list;
  std::vector<Folder> pending;        // folders still to visit; the next one at the back
  std::deque<DeviceFileEntry> ready;  // files of the folder being visited, in order
  QStringList unlisted;
};

namespace {

// A name that does not survive the trip through text (bytes that are not UTF-8) cannot be
// reached again by its text form; such entries are passed over.
std::optional<QString> name_text(const stdfs::path& name) {
  const QString text = fs::from_path(name);
  if (fs::to_path(text) != name) return std::nullopt;
  return text;
}

QString joined(const QString& rel, const QString& name) { return rel.isEmpty() ? name : rel + QLatin1Char('/') + name; }

}  // namespace

DeviceFileWalk::DeviceFileWalk(const stdfs::path& root, Kind kind) : state_(std::make_unique<State>()) {
  state_->kind = kind;
  state_->list = detail::current_lister();
  if (!root.empty()) state_->pending.push_back({root, QString()});
}

DeviceFileWalk::~DeviceFileWalk() = default;
DeviceFileWalk::DeviceFileWalk(DeviceFileWalk&&) noexcept = default;
DeviceFileWalk& DeviceFileWalk::operator=(DeviceFileWalk&&) noexcept = default;

std::optional<DeviceFileEntry> DeviceFileWalk::next() {
  State& s = *state_;
  while (s.ready.empty()) {
    if (s.pending.empty()) return std::nullopt;
    State::Folder folder = std::move(s.pending.back());
    s.pending.pop_back();
    std::vector<detail::DirEntry> entries;
    try {
      entries = s.list(folder.path);
    } catch (const std::filesystem::filesystem_error& e) {
      // An unreadable folder is passed over with its whole subtree; one that is gone holds nothing.
      if (!fs::is_absent_error(e.code())) s.unlisted << folder.rel;
      continue;
    } catch (const std::exception&) {
      s.unlisted << folder.rel;
      continue;
    }
    std::vector<std::pair<QString, stdfs::path>> dirs;
    std::vector<std::pair<QString, stdfs::path>> files;
    for (const detail::DirEntry& e : entries) {
      std::optional<QString> name = name_text(e.name);
      if (!name || name->startsWith(QLatin1Char('.'))) continue;
      if (e.is_dir) {
        if (!SKIP_DIR_NAMES.count(*name)) dirs.emplace_back(*name, e.name);
      } else if (e.is_file) {
        files.emplace_back(*name, e.name);
      }
    }
    const auto by_code_point = [](const auto& a, const auto& b) { return text::code_point_less(a.first, b.first); };
    std::sort(dirs.begin(), dirs.end(), by_code_point);
    std::sort(files.begin(), files.end(), by_code_point);
    for (const auto& [name, raw] : files) {
      const bool wanted = s.kind == Kind::AUDIO ? detail::is_audio_name(name) : detail::is_parked_name(name);
      if (!wanted) continue;
      const QString rel = joined(folder.rel, name);
      // The relative path names files on the device later on; it must stay a plain relative name.
      if (!fs::is_safe_relative_name(rel)) continue;
      s.ready.emplace_back(rel, fs::from_path(folder.path / raw));
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      s.pending.push_back({folder.path / it->second, joined(folder.rel, it->first)});
    }
  }
  DeviceFileEntry out = std::move(s.ready.front());
  s.ready.pop_front();
  return out;
}

const QStringList& DeviceFileWalk::unlisted() const { return state_->unlisted; }

DeviceFileWalk iter_audio_files(const stdfs::path& root) { return DeviceFileWalk(root, DeviceFileWalk::Kind::AUDIO); }
DeviceFileWalk iter_audio_files(const QString& root) { return iter_audio_files(fs::to_path(root)); }
DeviceFileWalk iter_off_files(const QString& root) {
  return DeviceFileWalk(fs::to_path(root), DeviceFileWalk::Kind::PARKED);
}

}  // namespace corvalen::application

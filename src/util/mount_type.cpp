#include "util/mount_type.h"

#include "util/fs.h"
#include "util/seam.h"
#include "util/text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvalen::mounts {

namespace {

// A process meets a few file systems; past this many answers they are asked again.
constexpr size_t KEPT_ANSWERS = 64;

Seam<detail::TypeSource>& type_source() {
  static Seam<detail::TypeSource> s;
  return s;
}

Seam<detail::FileNumber>& file_number() {
  static Seam<detail::FileNumber> s;
  return s;
}

// The table as this process last read it, with the answers given since. The open table is polled
// before each answer: the kernel marks it when anything is mounted or unmounted, and the answers
// are then forgotten.
struct Answer {
  dev_t dev = 0;
  QString type;  // "" for a device the table does not list
  bool keeps_numbers = true;
};

struct Table {
  std::mutex mutex;
  fs::UniqueFd watched;
  std::string text;
  std::vector<Answer> answers;
};

Table& table() {
  static Table t;
  return t;
}

bool changed_since_read(int fd) {
  pollfd p{fd, POLLPRI, 0};
  const int n = ::poll(&p, 1, 0);
  return n != 0;  // marked, or the poll failed: read it again either way
}

// Opened anew each time, so that the table read is that of the mount namespace the process is in
// now. The answers given stay only while nothing was mounted or unmounted since.
void read_table(Table& t, bool table_changed) {
  if (table_changed) t.answers.clear();
  t.text.clear();
  t.watched = fs::UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!t.watched) return;
  try {
    t.text = fs::read_all(t.watched.get(), "/proc/self/mountinfo");
  } catch (const std::exception&) {
    t.text.clear();
  }
}

}  // namespace

namespace {

// The fields of one line of the mount table, split at blanks (escaped in the fields themselves).
std::vector<std::string_view> line_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t blank = line.find(' ', at);
    const size_t end = blank == std::string_view::npos ? line.size() : blank;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

QString decode_mount_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return text::from_utf8(out);
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // "<id> <parent> <major>:<minor> <root> <mount point> <options> [optional fields] - <type> <source> ..."
    const std::vector<std::string_view> f = line_fields(line);
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    const std::string_view devno = f[2];
    const size_t colon = devno.find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry m;
    bool ok = false;
    m.major = QByteArray(devno.data(), static_cast<qsizetype>(colon)).toInt(&ok);
    if (!ok) continue;
    m.minor = QByteArray(devno.data() + colon + 1, static_cast<qsizetype>(devno.size() - colon - 1)).toInt(&ok);
    if (!ok) continue;
    m.root = decode_mount_escapes(f[3]);
    m.mount_point = decode_mount_escapes(f[4]);
    m.fstype = decode_mount_escapes(dash[1]);
    m.source = decode_mount_escapes(dash[2]);
    out.push_back(std::move(m));
  }
  return out;
}

QString type_in(std::string_view mountinfo, dev_t dev) {
  for (const MountEntry& m : parse_mountinfo(mountinfo))
    if (makedev(static_cast<unsigned>(m.major), static_cast<unsigned>(m.minor)) == dev) return m.fstype;
  return {};
}

namespace {

// What the table (or the stand-in for it) says of the device. A stamp asks for every file it is
// taken of, so the answer is kept whole, with what follows from the type.
Answer answer_for(dev_t dev) {
  if (const detail::TypeSource source = type_source().get())
    if (std::optional<QString> type = source(dev)) return Answer{dev, *type, keeps_file_numbers(*type)};
  Table& t = table();
  const std::lock_guard lock(t.mutex);
  bool fresh = false;
  if (!t.watched || changed_since_read(t.watched.get())) {
    read_table(t, true);
    fresh = true;
  }
  for (const Answer& a : t.answers)
    if (a.dev == dev) return a;
  // A device not asked about since the table was read: read it again unless it was read just now,
  // for a mount namespace entered since lists mounts the table read before does not (a device's
  // type stays what it was while the device is mounted, so the answers given stay).
  if (!fresh) read_table(t, false);
  QString type = type_in(t.text, dev);
  if (t.answers.size() >= KEPT_ANSWERS) t.answers.clear();
  const bool keeps = keeps_file_numbers(type);
  return t.answers.emplace_back(Answer{dev, std::move(type), keeps});
}

}  // namespace

QString type_of_device(dev_t dev) { return answer_for(dev).type; }

QString type_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return type_of_device(st.st_dev);
}

bool keeps_file_numbers(const QString& type) {
  const QString t = text::lower(type);
  return !(t == QLatin1String("fuse") || t == QLatin1String("fuseblk") || t.startsWith(QLatin1String("fuse.")) ||
           t.startsWith(QLatin1String("fuseblk.")) || t == QLatin1String("vfat") || t == QLatin1String("msdos") ||
           t == QLatin1String("exfat"));
}

bool keeps_file_numbers(dev_t dev) { return answer_for(dev).keeps_numbers; }

int64_t lasting_file_number(const struct stat& st) {
  if (!keeps_file_numbers(st.st_dev)) return 0;
  const detail::FileNumber shown = file_number().get();
  return shown ? shown(st) : static_cast<int64_t>(st.st_ino);
}

int64_t FileNumbers::of(const struct stat& st) {
  auto known = std::find_if(keeps_.begin(), keeps_.end(), [&st](const auto& k) { return k.first == st.st_dev; });
  if (known == keeps_.end()) known = keeps_.insert(keeps_.end(), {st.st_dev, keeps_file_numbers(st.st_dev)});
  if (!known->second) return 0;
  return shown_ ? shown_(st) : static_cast<int64_t>(st.st_ino);
}

void FileNumbers::renew() {
  keeps_.clear();
  shown_ = file_number().get();
}

detail::TypeSource detail::set_type_source(TypeSource source) { return type_source().set(std::move(source)); }

detail::FileNumber detail::set_file_number(FileNumber number) { return file_number().set(std::move(number)); }

}  // namespace corvalen::mounts

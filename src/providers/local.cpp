#include "providers/local.h"

#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "providers/audio_file.h"
#include "providers/content_stream.h"
#include "providers/platform_dirs.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/drive_identity.h"
#include "util/mount_type.h"
#include "util/text.h"

#include <QHash>
#include <QSet>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

#include <taglib/tag.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

namespace corvalen::providers {

using domain::Track;

namespace {

Logger& log() { return get_log("providers.local"); }

// ---------------------------------------------------------------------------------------------
// Tag reader: the format is recognised from the content, never from the name.

// Absent for content the reader does not recognise, or a file that cannot be opened.
std::optional<OpenedAudio> open_readable(const QString& path) {
  try {
    return open_by_content(path);
  } catch (const AudioOpenError&) {
    return std::nullopt;
  }
}

int64_t duration_of(const OpenedAudio& o) { return detail::seconds_to_ms(length_seconds(*o.file)); }

QString first_of(const QStringList& values) { return values.isEmpty() ? QString() : values.front(); }

std::optional<int> parse_int(const QString& s) {
  bool ok = false;
  int v = text::strip(s).toInt(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

TagFields read_tags_impl(std::optional<OpenedAudio> o) {
  if (!o) return {};
  TagLib::PropertyMap map;
  if (o->file->tag()) map = o->file->properties();
  TagFields t;
  t.present = true;
  t.artists = detail::tag_values(property_values(map, "ARTIST"));
  if (t.artists.isEmpty()) t.artists = detail::tag_values(property_values(map, "ARTISTSORT"));
  t.album_artist = first_of(detail::tag_values(property_values(map, "ALBUMARTIST")));
  {
    QStringList tn = property_values(map, "TRACKNUMBER");
    QString raw = tn.isEmpty() ? QStringLiteral("0") : tn.front();
    QString part = raw.section(QLatin1Char('/'), 0, 0);
    t.track_number = text::strip(part).isEmpty() ? 0 : parse_int(part).value_or(0);
  }
  {
    // The first of date, year, original date that has a value decides, even when it does not parse.
    QStringList date = property_values(map, "DATE");
    QStringList year;
    if (TagLib::Tag* tag = o->file->tag(); tag && tag->year() != 0) year = {QString::number(tag->year())};
    QStringList original = property_values(map, "ORIGINALDATE");
    for (const QStringList* v : {&date, &year, &original}) {
      if (v->isEmpty()) continue;
      t.year = parse_int(text::left_code_points(v->front(), 4));
      break;
    }
  }
  t.title = first_of(detail::tag_values(property_values(map, "TITLE")));
  t.artist = t.artists.isEmpty() ? QString() : t.artists.front();
  t.album = first_of(detail::tag_values(property_values(map, "ALBUM")));
  t.duration_ms = duration_of(*o);
  return t;
}

struct Status {
  int64_t size = 0;
  double mtime = 0.0;
  bool regular = true;
  FileStamp stamp;
};

// With `numbers`, the file number as it gives it (see mounts::FileNumbers).
Status status_of(const struct stat& st, mounts::FileNumbers* numbers = nullptr) {
  return {int64_t(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9, S_ISREG(st.st_mode),
          numbers ? stamp_of(st, *numbers) : stamp_of(st)};
}

Status stat_file(const QString& path, mounts::FileNumbers* numbers = nullptr) {
  struct stat st {};
  const QByteArray native = path.toUtf8();
  if (::stat(native.constData(), &st) != 0) throw_fs_error("stat", native.toStdString(), errno);
  return status_of(st, numbers);
}

void content_read(const QString& path) {
  if (auto hook = detail::on_content_read.get()) hook(path);
}

std::function<void()> deadline_check(const QString& path, std::optional<double> deadline) {
  if (!deadline) return {};
  return [limit = *deadline, path] {
    if (monotonic_seconds() >= limit)
      throw HashTimeoutError(text::to_utf8(QStringLiteral("计算 sha256 超时: ") + path));
  };
}

// One read of a file: its digest, and a stream over what was read for the tag reader, which then
// finds a small file whole in memory and reads the rest of a large one without moving the
// descriptor. `size` is the file's size as its status gave it.
struct Content {
  QString sha256;
  std::unique_ptr<ContentStream> stream;
};

// `fd` is the file opened for reading, or empty: then it is opened here.
Content read_once(const QString& path, fs::UniqueFd fd, int64_t size, const std::function<void()>& before_read) {
  const std::filesystem::path native = fs::to_path(path);
  if (!fd) fd = fs::open_regular(native);
  std::string head;
  uint64_t total = 0;
  const std::string digest = hash::sha256_fd(fd.get(), native,
                                             {.before_read = before_read,
                                              .bytes_read = &total,
                                              .head = &head,
                                              .keep = ContentStream::HEAD_MAX,
                                              .expected_size = uint64_t(std::max<int64_t>(0, size))});
  // All of it in memory: the descriptor has nothing more to give.
  if (head.size() == total) fd.reset();
  auto stream = std::make_unique<ContentStream>(std::move(fd), native.string(), long(total), std::move(head));
  return {QString::fromLatin1(digest), std::move(stream)};
}

// The tags of what `open` opens, a damaged file's failure handed back as `warning` (if given).
template <class Open>
TagFields guarded_tags(const QString& path, QString* warning, Open&& open) {
  if (domain::is_ncm(path)) return {};
  try {
    return read_tags_impl(open());
  } catch (const std::exception& e) {
    if (warning) *warning = error_message(e);
  } catch (...) {
    if (warning) *warning = QStringLiteral("unknown failure");
  }
  return {};
}

// The tags of a file read once (see read_once).
TagFields tags_of(const QString& path, std::unique_ptr<ContentStream> stream, QString* warning) {
  return guarded_tags(path, warning, [&] { return open_by_content(std::move(stream)); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString sha256_file(const QString& path, std::optional<double> deadline) {
  return QString::fromLatin1(hash::sha256_file(fs::to_path(path), deadline_check(path, deadline)));
}

Track scan_file(const QString& path, std::optional<double> hash_deadline_s) {
  Status st = stat_file(path);
  std::optional<double> deadline;
  if (hash_deadline_s && *hash_deadline_s != 0) deadline = monotonic_seconds() + *hash_deadline_s;
  content_read(path);
  Content content = read_once(path, {}, st.size, deadline_check(path, deadline));
  QString warning;
  TagFields tags = tags_of(path, std::move(content.stream), &warning);
  if (!warning.isEmpty()) log().warning("标签读取失败 %s: %s", path, warning);
  Track track = detail::build_track(path, st.size, st.mtime, content.sha256, tags);
  if (warning.isEmpty()) track.stamp = st.stamp;
  return track;
}

namespace detail {

Seam<std::function<void(const QString&)>> on_content_read;
Seam<std::function<int(const QString&, size_t)>> listing_fault;
Seam<std::function<int(const QString&)>> open_fault;

QStringList tag_values(const QStringList& raw) {
  QStringList out;
  for (const QString& v : raw) {
    QString s = text::strip(v);
    if (s.isEmpty() || out.contains(s)) continue;
    out.push_back(s);
  }
  return out;
}

TagFields read_tags(const QString& path, QString* warning) {
  return guarded_tags(path, warning, [&] { return open_readable(path); });
}

TagFields read_tags(const QString& path) {
  QString warning;
  TagFields t = read_tags(path, &warning);
  if (!warning.isEmpty()) log().warning("标签读取失败 %s: %s", path, warning);
  return t;
}

int64_t seconds_to_ms(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  double ms = std::nearbyint(seconds * 1000.0);  // the default rounding mode: a half to even
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int64_t duration_fallback(const QString& path) {
  try {
    std::optional<OpenedAudio> o = open_readable(path);
    return o ? duration_of(*o) : 0;
  } catch (...) {
    return 0;
  }
}

std::pair<QString, QString> split_artist_title(const QString& stem) {
  static const QRegularExpression track_prefix(QStringLiteral("\\A(?:[0-9０-９]+[.、]?)\\z"));
  qsizetype at = stem.indexOf(QStringLiteral(" - "));
  if (at < 0) return {};
  QString artist = text::strip(stem.left(at));
  QString title = text::strip(stem.mid(at + 3));
  if (artist.isEmpty() || title.isEmpty()) return {};
  if (text::code_points(artist) > 100 || text::code_points(title) > 200) return {};
  if (track_prefix.match(artist).hasMatch()) return {};
  return {artist, title};
}

QString stem_of(const QString& file_name) {
  QString ext = text::extension_of(file_name);
  return ext.isEmpty() ? file_name : file_name.left(file_name.size() - ext.size());
}

Track build_track(const QString& path, int64_t size, double mtime, const QString& sha256, const TagFields& tags) {
  QString name = fs::file_name_of(path);
  QString stem = stem_of(name);
  auto [split_artist, split_title] = split_artist_title(stem);
  Track t;
  t.path = path;
  t.size = size;
  t.sha256 = sha256;
  t.title = !tags.title.isEmpty() ? tags.title : !split_title.isEmpty() ? split_title : stem;
  t.artist = !tags.artist.isEmpty() ? tags.artist : split_artist;
  t.album = !tags.album.isEmpty() ? tags.album : fs::file_name_of(fs::parent_of(path));
  t.track_number = tags.track_number;
  t.year = tags.year;
  t.ext = text::extension_of(name);
  t.duration_ms = tags.duration_ms > 0 ? tags.duration_ms : duration_fallback(path);
  t.artists = !tags.artists.isEmpty() ? tags.artists : !t.artist.isEmpty() ? QStringList{t.artist} : QStringList{};
  t.album_artist = tags.album_artist;
  t.mtime = mtime;
  return t;
}

namespace {

// Every copy suffix ends in a bracket, a digit, "本" or "y" (a "$" also matches before a final
// line break); a stem ending otherwise cannot hold one, which spares most names the searches.
// The one suffix that ends in a digit is a dash, white space allowed around it, and digits: a
// stem that ends in digits without a dash before them ("Track 01") holds none either.
bool may_end_in_copy_suffix(QStringView stem) {
  const QChar last = stem.isEmpty() ? QChar() : stem.back();
  if (last.isDigit()) {
    qsizetype i = stem.size();
    // Any kind of number is stepped over, so that a digit the expression engine knows and this
    // test does not can only send the stem to the full search.
    while (i > 0 && stem[i - 1].isNumber()) --i;
    while (i > 0 && !stem[i - 1].isSurrogate() && text::is_white(stem[i - 1].unicode())) --i;
    return i > 0 && (stem[i - 1] == QLatin1Char('-') || stem[i - 1].isSurrogate());
  }
  return last == QLatin1Char(')') || last == QChar(0xFF09) || last.isSurrogate() || last == QChar(0x672C) ||
         last == QLatin1Char('y') || last == QLatin1Char('Y') || last == QLatin1Char('\n');
}

// True when norm_stem gives the stem back unchanged: no copy suffix is possible and neither end
// is white space.
bool is_plain_stem(QStringView stem) {
  if (stem.isEmpty()) return true;
  if (may_end_in_copy_suffix(stem) || stem.front().isSurrogate() || stem.back().isSurrogate()) return false;
  return !text::is_white(stem.front().unicode()) && !text::is_white(stem.back().unicode());
}

}  // namespace

QString norm_stem(const QString& stem) {
  using RE = QRegularExpression;
  // White space is the program's one set, not the expression engine's "\\s".
  static const QString w = QLatin1Char('[') + text::white_ranges() + QLatin1Char(']');
  static const RE paren(QLatin1Char('[') + text::white_ranges() + QStringLiteral("_]*[（(]\\d+[）)]$"),
                        RE::UseUnicodePropertiesOption);
  static const RE dash(w + QStringLiteral("*-") + w + QStringLiteral("*(副本|copy|\\d+)$"),
                       RE::UseUnicodePropertiesOption | RE::CaseInsensitiveOption);
  static const RE copy(w + QStringLiteral("+copy$"), RE::UseUnicodePropertiesOption | RE::CaseInsensitiveOption);
  if (!may_end_in_copy_suffix(stem)) return text::strip(stem);
  QString s = stem;
  for (const RE* re : {&paren, &dash, &copy}) {
    QRegularExpressionMatch m = re->match(s);
    if (m.hasMatch()) s.remove(m.capturedStart(), m.capturedLength());
  }
  return text::strip(s);
}

bool name_less(const QString& a, const QString& b) {
  int c = text::compare_code_points(text::casefold(a), text::casefold(b));
  return c != 0 ? c < 0 : text::code_point_less(a, b);
}

PathKey path_key(const QString& path) {
  PathKey k;
  k.path = path;
  // Case folding maps each character alone and nothing folds to or from '/', so folding the
  // whole path equals folding each component.
  k.folded = text::casefold(path);
  k.folded.replace(QLatin1Char('/'), QChar(u'\0'));
  return k;
}

QString folded_folder_prefix(const QString& dir) {
  QString prefix = text::casefold(fs::join(dir, QString()));
  prefix.replace(QLatin1Char('/'), QChar(u'\0'));
  return prefix;
}

bool key_less(const PathKey& a, const PathKey& b) {
  const int c = text::compare_code_points(a.folded, b.folded);
  return c != 0 ? c < 0 : text::code_point_less(a.path, b.path);
}

bool path_less(const QString& a, const QString& b) { return key_less(path_key(a), path_key(b)); }

std::vector<std::pair<QString, QString>> folded_in_name_order(const QStringList& names) {
  std::vector<std::pair<QString, QString>> keyed;
  keyed.reserve(size_t(names.size()));
  for (const QString& n : names) keyed.emplace_back(text::casefold(n), n);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    int c = text::compare_code_points(a.first, b.first);
    return c != 0 ? c < 0 : text::code_point_less(a.second, b.second);
  });
  return keyed;
}

void sort_names(QStringList& names) {
  const std::vector<std::pair<QString, QString>> keyed = folded_in_name_order(names);
  for (size_t i = 0; i < keyed.size(); ++i) names[qsizetype(i)] = keyed[i].second;
}

void sort_tracks(std::vector<Track>& tracks) {
  std::vector<std::pair<PathKey, size_t>> keyed;
  keyed.reserve(tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) keyed.emplace_back(path_key(tracks[i].path), i);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  std::vector<Track> sorted;
  sorted.reserve(tracks.size());
  for (const auto& [key, i] : keyed) sorted.push_back(std::move(tracks[i]));
  tracks.swap(sorted);
}

QString normalize_root(const QString& root) {
  if (root.isEmpty()) return QStringLiteral(".");
  bool absolute = root.startsWith(QLatin1Char('/'));
  QStringList parts;
  for (const QString& p : root.split(QLatin1Char('/'))) {
    if (p.isEmpty() || p == QStringLiteral(".")) continue;
    parts.push_back(p);
  }
  QString joined = parts.join(QLatin1Char('/'));
  if (absolute) return QStringLiteral("/") + joined;
  return joined.isEmpty() ? QStringLiteral(".") : joined;
}

std::vector<Track> dedupe_tracks(std::vector<Track> tracks, const DigestFn& digest_of,
                                 std::vector<std::pair<QString, QString>>* dropped_pairs) {
  // A track's group: its folder, its stem without a copy suffix and its extension in lower case.
  // The parts are views into the path where they need no change (nearly always), so that
  // grouping a large folder allocates little; the others are kept in `made`.
  struct Key {
    QStringView folder, stem, ext;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return qHash(k.folder) ^ (qHash(k.stem) * 31) ^ (qHash(k.ext) * 131); }
  };
  struct ViewHash {
    size_t operator()(QStringView v) const { return qHash(v); }
  };
  struct Group {
    size_t first = 0;
    std::vector<size_t> more;
  };
  static const QString here = QStringLiteral(".");
  static const QString top = QStringLiteral("/");
  // The parts of a track's key as its path has them, and whether the key takes them as they are
  // (the extension in lower case already, a stem that holds no copy suffix).
  struct Parts {
    QStringView folder, stem, ext;
    bool lower_ext = true, plain_stem = true;
    bool plain() const { return lower_ext && plain_stem; }
  };
  auto parts_of = [](const QString& p) {
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    Parts parts;
    // As fs::parent_of and fs::file_name_of split the path.
    parts.folder = slash < 0 ? QStringView(here) : slash == 0 ? QStringView(top) : QStringView(p).left(slash);
    const QStringView name = QStringView(p).mid(slash + 1);
    parts.ext = text::written_extension(name);
    parts.stem = name.left(name.size() - parts.ext.size());  // as stem_of cuts it
    parts.lower_ext =
        std::all_of(parts.ext.begin(), parts.ext.end(), [](QChar c) { return c.unicode() < 0x80 && !c.isUpper(); });
    parts.plain_stem = is_plain_stem(parts.stem);
    return parts;
  };
  // Tracks whose keys are their plain parts share a key only where they share their name, and
  // such a group drops nothing (a name like a kept one's stays). So only the folders that hold a
  // track of another key can hold a copy, and most scans find none.
  std::unordered_set<QStringView, ViewHash> folders_to_group;
  for (const Track& t : tracks)
    if (const Parts parts = parts_of(t.path); !parts.plain()) folders_to_group.insert(parts.folder);
  if (folders_to_group.empty()) return tracks;
  std::deque<QString> made;
  auto kept_text = [&made](QString text) -> QStringView { return made.emplace_back(std::move(text)); };
  std::unordered_map<Key, Group, KeyHash> groups;
  std::vector<const Group*> shared;  // groups of more than one track
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Parts parts = parts_of(tracks[i].path);
    if (!folders_to_group.contains(parts.folder)) continue;
    const Key k{parts.folder, parts.plain_stem ? parts.stem : kept_text(norm_stem(parts.stem.toString())),
                parts.lower_ext ? parts.ext : kept_text(text::lower(parts.ext.toString()))};
    auto [it, inserted] = groups.try_emplace(k);
    if (inserted) {
      it->second.first = i;
    } else {
      if (it->second.more.empty()) shared.push_back(&it->second);
      it->second.more.push_back(i);
    }
  }
  // In the order of each group's first track.
  std::sort(shared.begin(), shared.end(), [](const Group* a, const Group* b) { return a->first < b->first; });
  QSet<QString> dropped;
  // A track confirmed by its stamp carries no digest: the caller holds it.
  auto digest = [&digest_of](const Track& t) {
    return !t.sha256.isEmpty() ? t.sha256 : digest_of ? digest_of(t.path) : QString();
  };
  for (const Group* g : shared) {
    std::vector<size_t> members{g->first};
    members.insert(members.end(), g->more.begin(), g->more.end());
    auto is_copy_name = [&](size_t i) {
      QString stem = stem_of(fs::file_name_of(tracks[i].path));
      return stem != norm_stem(stem);
    };
    std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      bool ca = is_copy_name(a), cb = is_copy_name(b);
      if (ca != cb) return !ca;
      return path_less(tracks[a].path, tracks[b].path);
    });
    // The first track stays, and so does every track whose name differs from a kept one's only
    // in letter case: on this file system those are two files, whatever their sizes, and a
    // copy may be a copy of either of them.
    struct Kept {
      const Track* track;
      QString name, folded, digest;
    };
    std::vector<Kept> kept;
    for (size_t j = 0; j < members.size(); ++j) {
      const Track& t = tracks[members[j]];
      QString name = fs::file_name_of(t.path);
      QString folded = text::casefold(name);
      if (j == 0 || std::any_of(kept.begin(), kept.end(), [&](const Kept& k) { return k.folded == folded; })) {
        kept.push_back({&t, std::move(name), std::move(folded), digest(t)});
        continue;
      }
      // Only a copy with a kept file's content is taken for the same song; a file that merely
      // has a copy-like name but other content (of the same size, too) stays. The log names the
      // kept file whose extension is written as the copy's where there is one.
      const QString own = digest(t);
      auto same_content = [&](const Kept& k) { return !own.isEmpty() && k.track->size == t.size && k.digest == own; };
      auto same = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) {
        return same_content(k) && text::written_extension(k.name) == text::written_extension(name);
      });
      if (same == kept.end()) same = std::find_if(kept.begin(), kept.end(), same_content);
      if (same == kept.end()) continue;
      dropped.insert(t.path);
      if (dropped_pairs) dropped_pairs->emplace_back(t.path, same->track->path);
      log().info("去重: 跳过 %s（与 %s 重复）", name, same->name);
    }
  }
  if (dropped.isEmpty()) return tracks;
  log().info("去重完成: 过滤 %d 条副本条目", dropped.size());
  std::vector<Track> out;
  out.reserve(tracks.size() - size_t(dropped.size()));
  for (Track& t : tracks)
    if (!dropped.contains(t.path)) out.push_back(std::move(t));
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The folder scan.

namespace {

// What reading one file gave: a track, or the I/O failure that skips it.
struct FileRead {
  QString path;
  detail::PathKey key;
  bool ok = false;
  QString error;
  // With an error: the file is no song (no regular file), rather than unreadable.
  bool no_song = false;
  QString tag_warning;
  Track track;
};

// The listing gave the name, so the file was there: a read that fails, for want of the file too
// (a drive that left after its folder was listed answers so for every name), leaves it unread.
FileRead failed_read(const QString& path, const std::system_error& e) {
  FileRead r;
  r.path = path;
  r.error = error_message(e);
  return r;
}

// The file's confirmation when its stamp still equals the stamp an earlier scan stored for it
// (same stamp, same bytes: the digest and the tags are what that read found, and the caller
// holds them), absent otherwise.
std::optional<FileRead> known_track(const QString& path, const QString& folded, const QHash<QString, FileStamp>* known,
                                    const Status& st) {
  if (!known) return std::nullopt;
  if (auto it = known->constFind(path); it == known->cend() || *it != st.stamp) return std::nullopt;
  FileRead r;
  r.path = path;
  r.track.path = path;
  r.track.size = st.size;
  r.track.mtime = st.mtime;
  r.track.stamp = st.stamp;
  r.key = {path, folded};
  r.ok = true;
  return r;
}

// What the status alone settles: a failure, a file that is no regular file, or a file an earlier
// scan stored with the same stamp. Absent when the content must be read; `st` then holds the
// status taken before that read.
std::optional<FileRead> first_look(const QString& path, const QString& folded, const QHash<QString, FileStamp>* known,
                                   Status& st, mounts::FileNumbers& numbers) {
  try {
    st = stat_file(path, &numbers);
  } catch (const std::system_error& e) {
    return failed_read(path, e);
  }
  // Opening a named pipe (or a device) for reading could block the scan for good.
  if (!st.regular) {
    FileRead r;
    r.path = path;
    r.error = QStringLiteral("不是普通文件");
    r.no_song = true;
    return r;
  }
  return known_track(path, folded, known, st);
}

// `fd` as read_once takes it.
FileRead read_content(const QString& path, const QString& folded, const Status& st, fs::UniqueFd fd = {}) {
  FileRead r;
  r.path = path;
  Content content;
  try {
    content_read(path);
    content = read_once(path, std::move(fd), st.size, {});
  } catch (const std::system_error& e) {
    return failed_read(path, e);
  }
  TagFields tags = tags_of(path, std::move(content.stream), &r.tag_warning);
  r.track = detail::build_track(path, st.size, st.mtime, content.sha256, tags);
  // A read that warned is not kept as trusted: the next scan reads the file again and warns again.
  if (r.tag_warning.isEmpty()) r.track.stamp = st.stamp;
  r.key = {path, folded};
  r.ok = true;
  return r;
}

// `numbers` as status_of takes it.
FileRead read_one(const QString& path, const QString& folded, const QHash<QString, FileStamp>* known,
                  mounts::FileNumbers& numbers) {
  // The file is opened first and its status taken from the open file: one look-up of the path
  // instead of two. O_NONBLOCK keeps a FIFO or a device from blocking the open (and O_NOCTTY a
  // terminal from becoming ours); neither changes anything for a regular file, which is all that
  // is read.
  Status st;
  fs::UniqueFd fd(::open(text::to_utf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat raw {};
  if (!fd || ::fstat(fd.get(), &raw) != 0 || !S_ISREG(raw.st_mode)) {
    // Whatever failed, the status of the path says it as a scan always has.
    fd.reset();
    if (std::optional<FileRead> settled = first_look(path, folded, known, st, numbers)) return std::move(*settled);
    return read_content(path, folded, st);
  }
  st = status_of(raw, &numbers);
  if (std::optional<FileRead> settled = known_track(path, folded, known, st)) return std::move(*settled);
  return read_content(path, folded, st, std::move(fd));
}

// One file handed to a reader, with the walk's count of folders listed when it gave the file: the
// file numbers are asked of the mount table once per folder.
struct ReadItem {
  QString path;
  QString folded;
  size_t folder = 0;
};

// A file's status, what it settles alone, and the content where it settles nothing. A first scan
// opens the file first (it reads nearly every file); a rescan takes the status by the path first
// (`by_status`: it settles most files so).
FileRead read_item(const ReadItem& item, const QHash<QString, FileStamp>* known, bool by_status,
                   mounts::FileNumbers& numbers) {
  if (!by_status) return read_one(item.path, item.folded, known, numbers);
  Status st;
  if (std::optional<FileRead> settled = first_look(item.path, item.folded, known, st, numbers))
    return std::move(*settled);
  return read_content(item.path, item.folded, st);
}

// Files per hand-over to a reader thread: a first scan's, and a rescan's, most of whose files
// are settled by their status in a few microseconds each.
constexpr size_t GROUP_FILES = 8;
constexpr size_t STATUS_GROUP_FILES = 64;

// A bounded pool of reader threads. Files are handed over in groups, each read by one thread in
// order and collected through its own future, so the caller sees results in its own order. A
// group rather than a file per hand-over: a reader that has finished waits for the next hand-over
// and is woken for it, and with small files that wake-up would cost more than the reading.
class ReadPool {
 public:
  using Group = std::vector<ReadItem>;

  ReadPool(int threads, const QHash<QString, FileStamp>* known, bool by_status) : known_(known), by_status_(by_status) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  }
  ~ReadPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  std::future<std::vector<FileRead>> submit(Group group) {
    std::packaged_task<std::vector<FileRead>()> task([this, group = std::move(group)] {
      std::vector<FileRead> out;
      out.reserve(group.size());
      mounts::FileNumbers numbers;
      std::optional<size_t> folder;
      for (const ReadItem& item : group) {
        if (folder != item.folder) {
          folder = item.folder;
          numbers.renew();
        }
        out.push_back(read_item(item, known_, by_status_, numbers));
      }
      return out;
    });
    auto f = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return f;
  }

 private:
  void run() {
    for (;;) {
      std::packaged_task<std::vector<FileRead>()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  const QHash<QString, FileStamp>* known_;
  const bool by_status_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::vector<FileRead>()>> queue_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
};

QString errno_text(int err, const QString& path) {
  return QStringLiteral("[Errno %1] %2: %3").arg(err).arg(QString::fromLocal8Bit(std::strerror(err)), repr(path));
}

// Top-down walk over one folder's tree yielding audio files in walk order: a folder's files
// (case-folded name order) before its sub-folders (same order); links to folders not entered.
class TreeWalk {
 public:
  // `on_error` has the error text of a folder that could not be listed whole, `on_unread` the
  // path of every such folder and of every name whose kind could not be told, and `top` when it
  // holds nothing at all (Unread::EMPTY_ROOT, for the caller to take where `top` is a root);
  // `on_listed` has every folder listed whole with its drive's identity, told by `drives`.
  TreeWalk(const QString& top, const QSet<QString>& skip_dirs, std::function<void(const QString&)> on_error,
           std::function<void(const QString&)> on_bad_name, std::function<void(const QString&, Unread)> on_unread,
           std::function<void(const QString&, const mounts::DriveIdentity&)> on_listed, mounts::DriveIdentities& drives)
      : skip_(skip_dirs),
        on_error_(std::move(on_error)),
        on_bad_name_(std::move(on_bad_name)),
        on_unread_(std::move(on_unread)),
        on_listed_(std::move(on_listed)),
        drives_(drives) {
    dirs_.push_back(top);
  }

  // The folders listed so far: the files given since the count last changed are all of one folder.
  size_t folders_listed() const { return folders_listed_; }

  // The next file's path, its folded form (as detail::path_key folds it) and its drive.
  bool next(QString& out, QString& folded, QString& drive) {
    while (files_.empty()) {
      if (dirs_.empty()) return false;
      QString dir = dirs_.back();
      dirs_.pop_back();
      visit(dir);
    }
    WalkedFile& f = files_.front();
    out = std::move(f.path);
    folded = std::move(f.folded);
    drive = std::move(f.drive);
    files_.pop_front();
    return true;
  }

 private:
  struct WalkedFile {
    QString path, folded, drive;
  };

  // lost+found at the root of a file system, which its owner alone may list.
  static bool reserved(const QString& dir, int err) {
    if ((err != EACCES && err != EPERM) || fs::file_name_of(dir) != QLatin1String("lost+found")) return false;
    const std::string parent = text::to_utf8(fs::parent_of(dir));
    struct stat here {
    }, above{};
    if (::stat(parent.c_str(), &here) != 0 || ::stat((parent + "/..").c_str(), &above) != 0) return false;
    return here.st_dev != above.st_dev || here.st_ino == above.st_ino;
  }

  void visit(const QString& dir) {
    ++folders_listed_;
    std::string native = text::to_utf8(dir);
    DIR* d = nullptr;
    const auto open_fault = detail::open_fault.get();
    if (const int injected = open_fault ? open_fault(dir) : 0; injected != 0)
      errno = injected;
    else
      d = ::opendir(native.c_str());
    if (!d) {
      const int err = errno;
      if (reserved(dir, err)) {
        log().info("跳过文件系统根的 lost+found（无访问权限）: %s", dir);
        on_unread_(dir, Unread::RESERVED);
        return;
      }
      unlisted(dir, err);
      return;
    }
    // The drive of what was opened, not of whatever the path names by the time it is asked.
    mounts::DriveIdentity drive;
    if (struct stat folder{}; ::fstat(::dirfd(d), &folder) == 0) drive = drives_.of(dir, ::dirfd(d), folder.st_dev);
    const auto fault = detail::listing_fault.get();
    QStringList subdirs, files, not_utf8;
    // Names whose kind could not be told and that are not read as audio files either.
    QStringList unknown;
    int listing_error = 0;
    size_t listed = 0;
    for (;;) {
      // readdir gives no entry both at the end and on a failure; only errno tells them apart.
      errno = 0;
      dirent* e = nullptr;
      if (const int err = fault ? fault(dir, listed) : 0)
        errno = err;
      else
        e = ::readdir(d);
      if (!e) {
        listing_error = errno;
        break;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      ++listed;
      QString name = text::from_utf8(n);
      bool is_dir = false, is_link = false, known_kind = true;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        std::string child = native + "/" + std::string(n);
        if (::lstat(child.c_str(), &st) == 0) {
          is_dir = S_ISDIR(st.st_mode);
          is_link = S_ISLNK(st.st_mode);
        } else {
          known_kind = false;
        }
      } else {
        is_dir = type == DT_DIR;
        is_link = type == DT_LNK;
      }
      if (is_link) {
        // A link to a folder is neither entered nor read; a link to a file is a file.
        struct stat st {};
        std::string child = native + "/" + std::string(n);
        if (::stat(child.c_str(), &st) != 0)
          known_kind = false;
        else if (S_ISDIR(st.st_mode))
          continue;
      }
      if (!text::is_valid_utf8(n)) {
        // Paths travel as text: a name that is not UTF-8 would come back as another name, which
        // no longer exists. Such a folder or audio file is passed over and said so.
        const QString shown = text::escape_invalid_utf8(n);
        if (is_dir || domain::is_audio_name(shown)) not_utf8.push_back(shown);
        continue;
      }
      // A name that may be a folder (a dead link where a folder was) is no file of the listing;
      // one with an audio extension is read as a file, and its read says what it could not see.
      if (!known_kind && !domain::is_audio_name(name)) {
        unknown.push_back(name);
        continue;
      }
      if (is_dir)
        subdirs.push_back(name);
      else if (domain::is_audio_name(name))  // the only files a scan reads
        files.push_back(name);
    }
    ::closedir(d);
    // What was listed before a failure is scanned still; the rest of the folder is unseen.
    if (listing_error != 0)
      unlisted(dir, listing_error);
    else if (!drive.id.isEmpty())
      on_listed_(dir, drive);
    // Nothing at all in it (not even a file of another kind): the mount point of a drive that is
    // not attached looks so.
    if (folders_listed_ == 1 && listed == 0 && listing_error == 0) on_unread_(dir, Unread::EMPTY_ROOT);
    detail::sort_names(unknown);
    for (const QString& name : unknown) on_unread_(fs::join(dir, name), Unread::ENTRY);
    detail::sort_names(not_utf8);
    for (const QString& shown : not_utf8) on_bad_name_(fs::join(dir, shown));
    detail::sort_names(subdirs);
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
      if (*it == POSTPROCESS_DIRNAME || it->startsWith(CONVERT_WORKDIR_PREFIX)) continue;
      QString child = fs::join(dir, *it);
      if (skip_.contains(child)) continue;
      dirs_.push_back(child);
    }
    // The names were folded to sort them; with the folder folded once, that gives each file's
    // path key without folding its whole path again (folding maps each character alone).
    if (files.isEmpty()) return;
    const QString prefix = detail::folded_folder_prefix(dir);
    for (auto& [folded, f] : detail::folded_in_name_order(files)) {
      files_.push_back({fs::join(dir, f), prefix + folded, drive.id});
    }
  }

  void unlisted(const QString& dir, int err) {
    on_error_(errno_text(err, dir));
    on_unread_(dir, Unread::FOLDER);
  }

  const QSet<QString>& skip_;
  std::function<void(const QString&)> on_error_;
  std::function<void(const QString&)> on_bad_name_;
  std::function<void(const QString&, Unread)> on_unread_;
  std::function<void(const QString&, const mounts::DriveIdentity&)> on_listed_;
  mounts::DriveIdentities& drives_;
  std::vector<QString> dirs_;
  std::deque<WalkedFile> files_;
  size_t folders_listed_ = 0;
};

class Scan {
 public:
  explicit Scan(const ScanOptions& o) : o_(o) {
    clock_ = o.clock ? o.clock : std::function<double()>(monotonic_seconds);
    t_start_ = clock_();
    last_beat_time_ = t_start_;
    last_batch_time_ = t_start_;
    int threads = o.read_threads;
    if (threads <= 0)
      threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(DEFAULT_READ_THREADS)));
    // A rescan finds about the files it knows.
    if (o.known) {
      tracks_.reserve(size_t(o.known->size()));
      keys_.reserve(size_t(o.known->size()));
    }
    if (threads > 1) {
      threads_ = threads;
      // With no known tracks (a first scan) the status settles nothing on its own, and the file is
      // opened first; otherwise its status is taken first, and settles most files of a rescan.
      by_status_ = o.known && !o.known->isEmpty();
      group_files_ = by_status_ ? STATUS_GROUP_FILES : GROUP_FILES;
      // Two groups per reader in flight: one being read, one waiting for it.
      window_ = size_t(threads) * group_files_ * 2;
    }
  }

  std::vector<Track> run(const QStringList& roots) {
    for (const QString& given : roots) scan_root(detail::normalize_root(given));
    if (count_ > 0) beat(nullptr, PHASE_SCAN, true);
    flush(PHASE_SCAN, true);
    // The walk gives each folder's files in path order, so where files lie only in folders
    // without sub-folders (the usual music tree) the walk's order is the path order already, and
    // the tracks become the result as they are.
    std::vector<Track> list;
    if (std::is_sorted(keys_.begin(), keys_.end(), detail::key_less)) {
      list = std::move(tracks_);
    } else {
      std::vector<size_t> order(keys_.size());
      std::iota(order.begin(), order.end(), size_t(0));
      std::sort(order.begin(), order.end(),
                [this](size_t a, size_t b) { return detail::key_less(keys_[a], keys_[b]); });
      list.reserve(order.size());
      for (const size_t i : order) list.push_back(std::move(tracks_[i]));
    }
    tracks_.clear();
    keys_.clear();
    index_.clear();
    if (!o_.dedupe) return list;
    std::vector<std::pair<QString, QString>> dropped;
    list = detail::dedupe_tracks(std::move(list), o_.known_digest, &dropped);
    if (o_.on_copy_dropped)
      for (const auto& [copy, kept] : dropped) o_.on_copy_dropped(copy, kept);
    return list;
  }

 private:
  void skipped(const QString& root, bool permission) {
    if (permission)
      log().warning("扫描根无访问权限（请检查该文件夹的所有者与权限，当前用户需可读、可进入），跳过：%s", root);
    else
      log().warning("扫描根不存在或非目录，跳过：%s", root);
    if (o_.on_root_skipped) o_.on_root_skipped(root);
  }

  static bool is_permission(int err) { return err == EACCES || err == EPERM; }

  void scan_root(const QString& root) {
    root_ = root;
    std::string native = text::to_utf8(root);
    try {
      struct stat st {};
      bool is_dir = ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      // A root that cannot be listed says nothing about its files: it is passed over (and
      // reported as skipped), never taken for an empty folder. The walk lists it, and says
      // whether it holds nothing at all.
      const auto open_fault = detail::open_fault.get();
      const int injected = open_fault ? open_fault(root) : 0;
      if (DIR* d = injected ? nullptr : ::opendir(native.c_str())) {
        ::closedir(d);
      } else {
        int err = injected ? injected : errno;
        if (is_permission(err) || !is_dir || fs::is_absent_error(std::error_code(err, std::generic_category()))) {
          skipped(root, is_permission(err));
          return;
        }
        throw_fs_error("opendir", native, err);
      }

      QStringList platform;
      if (o_.platform_first) platform = find_platform_dirs(root, 3);
      if (!platform.isEmpty()) {
        log().info("快速扫描: root=%s 平台目录=%d 个 %s", root, platform.size(), PyValue(platform));
        QStringList quick = platform;
        std::sort(quick.begin(), quick.end(), [](const QString& a, const QString& b) {
          int c = text::compare_code_points(text::casefold(a), text::casefold(b));
          return c != 0 ? c < 0 : text::code_point_less(a, b);
        });
        for (const QString& p : quick) scan_directory(p, PHASE_QUICK, {});
        flush(PHASE_QUICK, true);
        if (!platform.contains(root)) {
          QSet<QString> skip(platform.begin(), platform.end());
          scan_directory(root, PHASE_SCAN, skip);
          flush(PHASE_SCAN, true);
        }
      } else {
        scan_directory(root, PHASE_SCAN, {});
        flush(PHASE_SCAN, true);
      }
      struct stat after {};
      if (::stat(native.c_str(), &after) != 0 || !S_ISDIR(after.st_mode))
        throw OsError(EIO, text::to_utf8(TEXT_ROOT_VANISHED + root));
    } catch (const std::system_error& e) {
      if (fs::is_absent_error(e.code()) && !dynamic_cast<const OsError*>(&e)) {
        skipped(root, false);
        return;
      }
      log().exception("扫描根失败（根级失败）: %s", root);
      throw;
    }
  }

  void scan_directory(const QString& top, const QString& phase, const QSet<QString>& skip) {
    // One walk meets every path once; a later one (of another root, or of a folder below a root
    // walked before) may meet a path again, and from then on the entries are indexed by path.
    if (walks_++ == 1)
      for (size_t i = 0; i < tracks_.size(); ++i) index_.insert(tracks_[i].path, i + 1);
    TreeWalk walk(
        top, skip, [](const QString& err) { log().warning("无法遍历子目录（跳过）: %s", err); },
        [this](const QString& shown) {
          log().warning("文件名不是有效的 UTF-8，已跳过: %s", shown);
          if (o_.on_name_skipped) o_.on_name_skipped(shown);
        },
        [this, &top](const QString& path, Unread why) {
          if (why != Unread::EMPTY_ROOT || top == root_) unread(path, why);
        },
        [this](const QString& folder, const mounts::DriveIdentity& drive) {
          if (o_.on_listed) o_.on_listed(folder, drive);
        },
        drives_);
    // Files walked ahead of the one being taken, being read in a group (its results are fetched
    // once, by the first of its files to be taken).
    struct Reading {
      std::future<std::vector<FileRead>> future;
      std::vector<FileRead> results;
      bool fetched = false;
    };
    struct Ahead {
      QString path, drive;
      std::shared_ptr<Reading> reading;
      size_t index = 0;
    };
    std::deque<Ahead> ahead;
    bool walked = false;
    // The file numbers of what this thread reads itself (with no readers), asked once per folder.
    mounts::FileNumbers numbers;
    size_t folders_seen = 0;
    auto fill = [&] {
      if (threads_ == 0 || walked) return;
      // Refilled a group at a time, so that every hand-over but the last is a full group.
      if (ahead.size() + group_files_ > window_) return;
      ReadPool::Group group;
      auto reading = std::make_shared<Reading>();
      auto hand_over = [&] {
        if (group.empty()) return;
        reading->future = pool().submit(std::move(group));
        group = {};
        reading = std::make_shared<Reading>();
      };
      QString path, folded, drive;
      while (ahead.size() < window_) {
        if (!walk.next(path, folded, drive)) {
          walked = true;
          break;
        }
        Ahead& a = ahead.emplace_back();
        a.path = path;
        a.drive = std::move(drive);
        a.reading = reading;
        a.index = group.size();
        group.push_back(ReadItem{std::move(path), std::move(folded), walk.folders_listed()});
        if (group.size() == group_files_) hand_over();
      }
      hand_over();
    };
    fill();
    for (;;) {
      QString path, folded, drive;
      std::shared_ptr<Reading> reading;
      size_t index = 0;
      if (threads_ > 0) {
        if (ahead.empty()) break;
        Ahead& a = ahead.front();
        path = std::move(a.path);
        drive = std::move(a.drive);
        reading = std::move(a.reading);
        index = a.index;
        ahead.pop_front();
      } else if (!walk.next(path, folded, drive)) {
        break;
      }
      if (o_.check_cancelled) o_.check_cancelled();
      if (reading && !reading->fetched) {
        reading->results = reading->future.get();
        reading->fetched = true;
      }
      if (!reading && walk.folders_listed() != folders_seen) {
        folders_seen = walk.folders_listed();
        numbers.renew();
      }
      FileRead r = reading ? std::move(reading->results[index]) : read_one(path, folded, o_.known, numbers);
      fill();
      if (!r.ok) {
        log().warning("无法读取 %s: %s", path, r.error);
        if (!r.no_song) unread(path, Unread::FILE);
        continue;
      }
      if (!r.tag_warning.isEmpty()) log().warning("标签读取失败 %s: %s", path, r.tag_warning);
      r.track.drive = std::move(drive);
      add_entry(r.track, std::move(r.key));
      if (o_.on_batch) pending_.push_back(std::move(r.track));
      ++count_;
      flush(phase, false);
      beat(&path, phase, false);
    }
  }

  // A file found again (through overlapping roots) keeps one entry: the later read.
  void add_entry(const Track& track, detail::PathKey key) {
    if (walks_ > 1) {
      size_t& slot = index_[track.path];
      if (slot != 0) {
        tracks_[slot - 1] = track;
        keys_[slot - 1] = std::move(key);
        return;
      }
      slot = tracks_.size() + 1;
    }
    tracks_.push_back(track);
    keys_.push_back(std::move(key));
  }

  void unread(const QString& path, Unread why) {
    if (o_.on_unread) o_.on_unread(path, why);
  }

  void flush(const QString& phase, bool force) {
    if (!o_.on_batch) return;
    if (pending_.empty()) {
      last_batch_time_ = clock_();
      return;
    }
    double now = clock_();
    if (!force && int64_t(pending_.size()) < o_.batch_files && now - last_batch_time_ < o_.batch_seconds) return;
    std::vector<Track> batch;
    batch.swap(pending_);
    last_batch_time_ = now;
    o_.on_batch(batch, phase);
  }

  void beat(const QString* file, const QString& phase, bool force) {
    double now = clock_();
    bool due = count_ - last_beat_files_ >= o_.heartbeat_files || now - last_beat_time_ >= o_.heartbeat_seconds;
    if (!force && !due) return;
    log().info("%s心跳: 已扫 %d 首 当前=%s 耗时=%.1fs", phase, count_,
               file ? fs::file_name_of(*file) : QStringLiteral("-"), now - t_start_);
    if (o_.on_progress) o_.on_progress(phase, count_, 0, file ? *file : QString());
    last_beat_files_ = count_;
    last_beat_time_ = now;
  }

  // The reader threads start with the first file handed over: a root without music files needs
  // none.
  ReadPool& pool() {
    if (!pool_) pool_ = std::make_unique<ReadPool>(threads_, o_.known, by_status_);
    return *pool_;
  }

  const ScanOptions& o_;
  std::function<double()> clock_;
  QString root_;  // the root being scanned
  mounts::DriveIdentities drives_;
  int threads_ = 0;  // 0: every file is read on the caller's thread
  std::unique_ptr<ReadPool> pool_;
  size_t window_ = 0;
  bool by_status_ = false;  // the readers take each file's status by its path first
  size_t group_files_ = GROUP_FILES;
  // The tracks in walk order, and the key of each (folded once, by the reader).
  std::vector<Track> tracks_;
  std::vector<detail::PathKey> keys_;
  // Position + 1 of each path's entry, by the exact path text (paths differing in case are two
  // files), from the second walk on.
  QHash<QString, size_t> index_;
  int walks_ = 0;
  std::vector<Track> pending_;
  int64_t count_ = 0;
  double t_start_ = 0;
  int64_t last_beat_files_ = 0;
  double last_beat_time_ = 0;
  double last_batch_time_ = 0;
};

}  // namespace

std::vector<Track> scan_roots(const QStringList& roots, const ScanOptions& options) {
  Scan scan(options);
  return scan.run(roots);
}

}  // namespace corvalen::providers

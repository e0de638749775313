#include "application/sync/sync_postprocess.h"

#include "application/sync/product_records.h"

#include "base/logging_setup.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/mount_type.h"
#include "util/repr.h"
#include "util/text.h"

#include <QHash>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

Logger& sync_postprocess_log() { return get_log("application.sync_postprocess"); }

namespace {

Logger& log() { return sync_postprocess_log(); }

// The sync transfer's suffix of a partial file (a transfer from the product folder leaves
// "<product>.part" behind only when it is killed).
const QString TRANSFER_PART_SUFFIX = QStringLiteral(".part");

// The extension as written in the name, from its last dot; a name whose only dot leads it, or
// that ends in a dot, has none.
QString raw_suffix(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == name.size() - 1) return {};
  return name.mid(dot);
}

QString stem_of(const QString& name) {
  const QString suffix = raw_suffix(name);
  return suffix.isEmpty() ? name : name.left(name.size() - suffix.size());
}

bool is_sync_audio(const QString& name) { return domain::SYNC_AUDIO_EXTS.contains(text::lower(raw_suffix(name))); }

// The names of one folder that stand beside another name equal to theirs but for the letter case of
// the extension (Song.MP3 beside Song.mp3), grouped by stem + lower-case extension; kept while the
// folder's stamp is the one it had when it was listed.
struct FolderTwins {
  struct stat stamp {};
  QHash<QString, QStringList> groups;
};

QString twin_key(const QString& name) { return stem_of(name) + text::lower(raw_suffix(name)); }

bool same_folder_stamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<QHash<QString, QStringList>> list_twins(const stdfs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  QHash<QString, QStringList> names;  // key -> the names seen with it
  while (const dirent* e = ::readdir(d)) {
    const QString name = text::from_utf8(e->d_name);
    if (is_sync_audio(name)) names[twin_key(name)] << name;
  }
  ::closedir(d);
  for (auto it = names.begin(); it != names.end();) it = it->size() < 2 ? names.erase(it) : std::next(it);
  return names;
}

// The other files of the source's folder whose names differ from the source's only in the letter
// case of their extension, as the folder holds them now.
QStringList extension_case_twins(const QString& source) {
  static std::mutex mutex;
  static QHash<QString, FolderTwins> folders;
  constexpr qsizetype KEPT_FOLDERS = 64;
  const stdfs::path folder = fs::to_path(source).parent_path();
  struct stat st {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const QString where = fs::from_path(folder);
  const QString name = fs::file_name_of(source);
  const QString key = twin_key(name);
  const auto others = [&](const QHash<QString, QStringList>& groups) {
    QStringList out = groups.value(key);
    out.removeAll(name);
    return out;
  };
  {
    const std::lock_guard lock(mutex);
    const auto it = folders.constFind(where);
    if (it != folders.constEnd() && same_folder_stamp(it->stamp, st)) return others(it->groups);
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::optional<QHash<QString, QStringList>> groups = list_twins(folder.empty() ? stdfs::path(".") : folder);
  if (!groups) return {};
  QStringList found = others(*groups);
  // A folder's times move in coarse steps: a change made within the step of the one before leaves
  // them as they were. Only a listing of a folder whose last change lies well before it is kept.
  const auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  constexpr int64_t SETTLED_NS = 200'000'000;
  if (ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) < SETTLED_NS) return found;
  const std::lock_guard lock(mutex);
  if (folders.size() >= KEPT_FOLDERS) folders.clear();
  folders.insert(where, FolderTwins{st, std::move(*groups)});
  return found;
}

// The record members that name the file a product was made from: its name, and the folder that
// holds it as the run that made the product reached it. A product's name is chosen when the
// product is first made and stays with it: it never passes to another file because one appears in
// or goes from the folder, nor to a file of the same name in another folder whose products folder
// is this one too (one reached through a link). Records of older versions name the file alone.
constexpr const char* SOURCE_NAME_KEY = "source_name";
constexpr const char* SOURCE_FOLDER_KEY = "source_folder";

std::optional<QString> text_member(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return to_qstring(*it);
}

std::optional<QString> named_source(const Json& record) { return text_member(record, SOURCE_NAME_KEY); }

QString folder_of(const QString& path) { return fs::from_path(fs::to_path(path).parent_path()); }

std::optional<product_records::FileIdentity> identity_of(const QString& path) {
  struct stat st {};
  if (::stat(fs::to_path(path).c_str(), &st) != 0) return std::nullopt;
  return product_records::FileIdentity{st.st_dev, st.st_ino};
}

bool same_file(const QString& a, const QString& b) {
  if (a == b) return true;
  const auto ia = identity_of(a);
  return ia && ia == identity_of(b);
}

// Whether a record that names `folder` for a file named as `source` is speaks of `source`: it
// names the source's folder (by any path that reaches it), or a folder that no longer holds such
// a file, or one whose products folder is not the product's (the library was moved or copied).
// Only a file of that name that is still there, in another folder whose products folder is the
// product's own, keeps the product.
bool names_source_folder(const QString& folder, const QString& source, const QString& product) {
  const QString here = folder_of(source);
  if (folder == here) return true;
  if (!fs::to_path(folder).is_absolute() || same_file(folder, here)) return true;
  const QString other = fs::join(folder, fs::file_name_of(source));
  struct stat st {};
  if (::stat(fs::to_path(other).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const auto theirs = identity_of(outputs_dir(other));
  return !theirs || theirs != identity_of(folder_of(product));
}

// The claim a record of `source` states: its name and its folder.
void name_source(Json& record, const QString& source) {
  record[SOURCE_NAME_KEY] = text::to_utf8(fs::file_name_of(source));
  record[SOURCE_FOLDER_KEY] = text::to_utf8(folder_of(source));
}

// What a product was made from and what it is, as its record states it. Records of older
// versions state no stamps and no product digest.
struct Record {
  int64_t source_size = 0;
  QString source_sha256;
  int64_t product_size = 0;
  std::optional<FileStamp> source_stamp{};
  std::optional<QString> product_sha256{};
  std::optional<FileStamp> product_stamp{};
  QString source_name{};    // empty in the records of older versions
  QString source_folder{};  // the same
};

Json stamp_json(const FileStamp& st) {
  Json j = Json::object();
  j["size"] = st.size;
  j["mtime_ns"] = st.mtime_ns;
  j["inode"] = st.inode;
  j["ctime_ns"] = st.ctime_ns;
  return j;
}

std::optional<FileStamp> stamp_from(const Json& o, const char* key) {
  if (!o.contains(key) || !o[key].is_object()) return std::nullopt;
  const Json& j = o[key];
  for (const char* field : {"size", "mtime_ns", "inode", "ctime_ns"})
    if (!j.contains(field) || !j[field].is_number_integer()) return std::nullopt;
  return FileStamp{.size = j["size"].get<int64_t>(),
                   .mtime_ns = j["mtime_ns"].get<int64_t>(),
                   .inode = j["inode"].get<int64_t>(),
                   .ctime_ns = j["ctime_ns"].get<int64_t>()};
}

std::optional<Record> read_record(const Json& o) {
  try {
    if (!o.contains("source_size") || !o["source_size"].is_number_integer() || !o.contains("source_sha256") ||
        !o["source_sha256"].is_string() || !o.contains("product_size") || !o["product_size"].is_number_integer())
      return std::nullopt;
    Record r{o["source_size"].get<int64_t>(), QString::fromStdString(o["source_sha256"].get<std::string>()),
             o["product_size"].get<int64_t>()};
    r.source_stamp = stamp_from(o, "source_stamp");
    r.product_stamp = stamp_from(o, "product_stamp");
    if (o.contains("product_sha256") && o["product_sha256"].is_string())
      r.product_sha256 = QString::fromStdString(o["product_sha256"].get<std::string>());
    r.source_name = named_source(o).value_or(QString());
    r.source_folder = text_member(o, SOURCE_FOLDER_KEY).value_or(QString());
    // The product's digest counts only with the stamp it was taken under.
    if (!r.product_sha256 || !r.product_stamp) r.product_sha256.reset();
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// How well a name of the product folder suits a source, from what the folder's log holds about
// it; a better claim comes later.
enum class Claim {
  OTHERS,      // another file's product
  FREE,        // nothing recorded
  OLD_RULE,    // an older version's product (its record names no source) under the name it gave
  SPELLED,     // the same, under a name only a file spelled as the source could have had
  SAME_STAMP,  // an older version's product made from the source as it is now
  NAMED,       // the source's own product
};

// The other files of the source's folder that differ from it only in the letter case of their
// extension; the folder is listed only when they are asked for.
class Twins {
 public:
  explicit Twins(const QString& source) : source_(source) {}
  const QStringList& get() {
    if (!names_) names_ = extension_case_twins(source_);
    return *names_;
  }

 private:
  const QString& source_;
  std::optional<QStringList> names_;
};

struct Candidate {
  QString path;
  product_records::RecordRef record;  // null: none
  Claim claim = Claim::FREE;
};

// Whose product the name `path` is. A record names its source's file, and its folder unless an
// older version wrote it (a record that names the file alone is that file's, whatever folder holds
// it). Records of still older versions name no source: such a product is the source's when it was
// made from the file as it is now, a twin's when it was made from that twin as it is now, and else
// counts as `unnamed` (what the older versions' rule makes of the name).
Candidate judge(const QString& path, const QString& source, Twins& twins, Claim unnamed) {
  product_records::RecordRef record = product_records::look_up(path);
  if (!record) return {path, nullptr};
  if (const std::optional<QString> name = named_source(*record)) {
    const std::optional<QString> folder = text_member(*record, SOURCE_FOLDER_KEY);
    const bool own = *name == fs::file_name_of(source) && (!folder || names_source_folder(*folder, source, path));
    return {path, std::move(record), own ? Claim::NAMED : Claim::OTHERS};
  }
  Claim claim = unnamed;
  if (const std::optional<FileStamp> made_from = stamp_from(*record, "source_stamp")) {
    if (file_stamp(source) == made_from) {
      claim = Claim::SAME_STAMP;
    } else {
      const QString folder = folder_of(source);
      for (const QString& twin : twins.get()) {
        if (file_stamp(fs::join(folder, twin)) == made_from) {
          claim = Claim::OTHERS;
          break;
        }
      }
    }
  }
  return {path, std::move(record), claim};
}

// A product name, with room for the longest name made beside a product (".done", ".part"): a long
// source name is shortened with a short hash, the same way every time.
QString product_name(const QString& stem, const QString& number, const QString& ext) {
  const int room = static_cast<int>(std::max(DONE_SUFFIX.size(), TRANSFER_PART_SUFFIX.size()));
  return fs::fit_name(stem + PROCESSED_SUFFIX + number + ext, room);
}

// Past this many numbered names the best one seen is taken.
constexpr int MAX_NUMBERED_NAMES = 1000;

// The record only spares work: when it is lost, the product is made again; so it is written
// without an fsync of its own.
void write_record(const QString& product, const Record& r) {
  Json j = Json::object();
  j["source_size"] = r.source_size;
  j["source_sha256"] = text::to_utf8(r.source_sha256);
  j["product_size"] = r.product_size;
  if (r.source_stamp) j["source_stamp"] = stamp_json(*r.source_stamp);
  if (r.product_sha256 && r.product_stamp) {
    j["product_sha256"] = text::to_utf8(*r.product_sha256);
    j["product_stamp"] = stamp_json(*r.product_stamp);
  }
  if (!r.source_name.isEmpty()) j[SOURCE_NAME_KEY] = text::to_utf8(r.source_name);
  if (!r.source_folder.isEmpty()) j[SOURCE_FOLDER_KEY] = text::to_utf8(r.source_folder);
  product_records::put(product, j);
}

void remove_regular_file(const QString& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(fs::to_path(path), ec))) return;
  if (::unlink(fs::to_path(path).c_str()) != 0) {
    stdfs::filesystem_error err("cannot remove", fs::to_path(path), std::error_code(errno, std::generic_category()));
    log().warning("清理半成品失败: %s %s", path, detail::error_repr(err));
  }
}

// Withdraws whatever record speaks for the product before the file at its path is replaced or
// removed: the log's and an older version's record file. Without a file there, a record left
// over names a file that is gone, and a product made anew never has its stamps. With `source`, the
// name stays that source's meanwhile: the log keeps a line that names it and vouches for no product.
void withdraw_record(const QString& product, const std::optional<QString>& source = std::nullopt) {
  struct stat st {};
  if (::lstat(fs::to_path(product).c_str(), &st) != 0) return;
  remove_regular_file(detail::done_record_path(product));
  try {
    std::optional<Json> claim;
    if (source) {
      claim = Json::object();
      name_source(*claim, *source);
    }
    product_records::put(product, claim);
  } catch (const stdfs::filesystem_error& e) {
    // A record that stays names the file it was taken of: a product made anew has other stamps.
    log().warning("清理半成品失败: %s %s", product_records::log_path(product), detail::error_repr(e));
  }
}

// A product that passed the readiness checks, with what they found.
struct ReadyProduct {
  QString path;
  FileStamp source;  // the source's stamp when it was checked
  FileStamp output;  // the product's
  Record record;
  bool source_stamp_new = false;   // the record does not state the source's stamp
  bool product_stamp_new = false;  // nor the product's: its digest vouched for it
};

// Whether the product, whose stamp is not the one its record states, still holds the bytes the
// record's digest names. Asked only where the medium's driver renumbers files: there a stamp
// cannot be trusted to stay as it was written (a record taken while numbers still counted, the
// times of a FAT medium shifted by the clock's change to summer time, another driver's coarser
// times), and a product that still has its recorded bytes is kept rather than made again. On
// other media a product with another stamp was changed behind its record and is made again.
bool same_bytes_as_recorded(const QString& product, const FileStamp& now, const Record& record) {
  if (mounts::keeps_file_numbers(mounts::type_of(fs::to_path(product)))) return false;
  const std::optional<QString> digest = detail::sha256_file(product);
  // Read under the stamp it had when it was looked at: one written meanwhile is not taken.
  return digest && digest == record.product_sha256 && file_stamp(product) == now;
}

// `planned`: the source's product as plan_product gave it, when the caller has it, else it is
// planned in the folder `postprocess_dir` (the source's own product folder when absent).
std::optional<ReadyProduct> check_ready(const QString& source, const PlannedProduct* planned,
                                        const std::optional<QString>& postprocess_dir,
                                        const std::optional<SourceFingerprint>& known_source) {
  if (!is_sync_audio(fs::file_name_of(source))) return std::nullopt;
  const std::optional<FileStamp> src = file_stamp(source);
  if (!src) return std::nullopt;
  // The cheap checks first: without a complete product the source is not read at all.
  std::optional<PlannedProduct> here;
  if (!planned) planned = &here.emplace(plan_product(source, postprocess_dir));
  const QString& product = planned->path;
  const std::optional<FileStamp> out = file_stamp(product);
  if (!out || out->mtime_ns < src->mtime_ns) return std::nullopt;
  const product_records::RecordRef json = planned->record ? *planned->record : product_records::look_up(product);
  std::optional<Record> record = json ? read_record(*json) : std::nullopt;
  if (!record || record->source_size != src->size || record->product_size != out->size) return std::nullopt;
  // A product is what its record says only while it has the stamp the record states. Any other
  // file at its path (edited, its times put back or not, replaced, or a record of an older version
  // that states no stamp or digest) is made again from its source, never read again and adopted;
  // only where the medium renumbers files is a product with another stamp checked by its digest
  // first (same_bytes_as_recorded).
  if (!record->product_sha256) return std::nullopt;
  // A source with the stamp the record states is the file the product was made from, unless the
  // library, which read the source under the stamp it has now, holds other bytes for it. On a
  // medium without inodes the stamp is the size and the modification time alone, and is trusted
  // as well (detail::current_sha256): a rewrite that puts both back is noticed at their next change.
  const bool as_recorded = record->source_stamp == src;
  const bool library_knows = known_source && known_source->stamp == *src;
  if (!as_recorded || library_knows) {
    const std::optional<QString> digest = detail::current_sha256(source, src, known_source);
    if (!digest || record->source_sha256 != *digest) return std::nullopt;
  }
  const bool product_as_recorded = record->product_stamp == out;
  if (!product_as_recorded && !same_bytes_as_recorded(product, *out, *record)) return std::nullopt;
  return ReadyProduct{product, *src, *out, std::move(*record), !as_recorded, !product_as_recorded};
}

// The product when it is ready (check_ready), with its record brought up to date.
std::optional<Product> reuse(const QString& source, const PlannedProduct* product,
                             const std::optional<QString>& postprocess_dir,
                             const std::optional<SourceFingerprint>& known_source) {
  std::optional<ReadyProduct> ready = check_ready(source, product, postprocess_dir, known_source);
  if (!ready) return std::nullopt;
  Record& r = ready->record;
  const bool source_side = (ready->source_stamp_new || r.source_name.isEmpty()) && file_stamp(source) == ready->source;
  if (source_side || ready->product_stamp_new) {
    // The source was read (or vouched for) under a stamp the record does not state: stating it
    // spares the next sync that read. A record of an older version gets the source's name and
    // folder, which keep the product's name the source's. The product's side changes only when
    // its digest vouched for it under a new stamp.
    if (source_side) {
      r.source_stamp = ready->source;
      r.source_name = fs::file_name_of(source);
      r.source_folder = folder_of(source);
    }
    if (ready->product_stamp_new) r.product_stamp = ready->output;
    try {
      write_record(ready->path, r);
    } catch (const std::exception& e) {
      log().debug("后处理记录更新失败: %s %s", fs::file_name_of(ready->path), detail::error_repr(e));
    }
  }
  return Product{ready->path, ready->output.size, *r.product_sha256};
}

// Records what a validated product was made from and what it is. Nothing is flushed: a product is
// a cache of its source, and the transfer that copies it hashes what it reads, so a product whose
// bytes a crash lost (while its record survived) is found there and made again; a record that a
// crash loses, or that names another file than the one at the product path, only has the product
// made again. The product is written in its own place, its record only after it passed the output
// checks, so a product cut short by a crash has no record and is never taken. A plain copy holds
// the bytes of the source, whose digest is known while the source still has the stamp that digest
// was taken under.
Product commit(const QString& product, const QString& source, const std::optional<SourceFingerprint>& made_from,
               bool plain_copy) {
  const std::optional<FileStamp> out = file_stamp(product);
  if (!out) throw_fs_error("stat", text::to_utf8(product), ENOENT);
  const bool same_source = made_from && file_stamp(source) == made_from->stamp;
  const QString sha = plain_copy && same_source ? made_from->sha256 : providers::sha256_file(product);
  if (made_from) {  // else the source could not be read beforehand: the product is never reused
    write_record(product, Record{.source_size = made_from->stamp.size,
                                 .source_sha256 = made_from->sha256,
                                 .product_size = out->size,
                                 .source_stamp = made_from->stamp,
                                 .product_sha256 = sha,
                                 .product_stamp = *out,
                                 .source_name = fs::file_name_of(source),
                                 .source_folder = folder_of(source)});
  }
  return Product{product, out->size, sha};
}

}  // namespace

PostprocessGateError::PostprocessGateError(QString error_code, QString message)
    : std::runtime_error(text::to_utf8(error_code + QStringLiteral(": ") + message)),
      error_code_(std::move(error_code)),
      message_(std::move(message)) {}

QString outputs_dir(const QString& source) {
  return fs::from_path(fs::to_path(source).parent_path() / fs::to_path(POSTPROCESS_DIRNAME));
}

PlannedProduct plan_product(const QString& source, const std::optional<QString>& postprocess_dir,
                            const QStringList& taken) {
  const QString name = fs::file_name_of(source);
  const QString stem = stem_of(name);
  const QString written = raw_suffix(name);
  const QString lower = text::lower(written);
  const QString base = postprocess_dir ? *postprocess_dir : outputs_dir(source);
  // No product is ever made of such a source: the name only serves to look for one.
  if (!domain::SYNC_AUDIO_EXTS.contains(lower)) return {fs::join(base, product_name(stem, {}, QStringLiteral(".mp3")))};

  // The name the source's product has when it has one; else the name older versions gave it (the
  // extension in lower case, or as written while a twin stands beside the source), or the other of
  // the two while that one is another file's product, or else the first free numbered name.
  Twins twins(source);
  const QString by_rule = fs::join(base, product_name(stem, {}, lower));
  QStringList names{by_rule};
  QString as_written = by_rule;
  if (written != lower) {
    as_written = fs::join(base, product_name(stem, {}, written));
    names.insert(twins.get().isEmpty() ? 1 : 0, as_written);
  }
  std::optional<Candidate> best;
  const auto better = [&best, &taken](Candidate c) {
    if (taken.contains(fs::file_name_of(c.path))) c.claim = Claim::OTHERS;
    const bool named = c.claim == Claim::NAMED;
    if (!best || c.claim > best->claim) best = std::move(c);
    return named;
  };
  const auto chosen = [&best] { return PlannedProduct{best->path, best->record}; };
  for (const QString& path : names) {
    // Under the name by the rule, a product of an older version is the source's only while no twin
    // stands beside it (or the source's extension is written in lower case, as the rule writes it).
    const Claim unnamed = path == as_written ? Claim::SPELLED : twins.get().isEmpty() ? Claim::OLD_RULE : Claim::OTHERS;
    if (better(judge(path, source, twins, unnamed))) return chosen();
  }
  // A source takes a numbered name only when both names are other files' products, and those
  // stay theirs: a source with a name of the two that is free or its own has no numbered one.
  if (best->claim != Claim::OTHERS) return chosen();
  for (int n = 2; n < MAX_NUMBERED_NAMES; ++n) {
    Candidate c =
        judge(fs::join(base, product_name(stem, QStringLiteral("-%1").arg(n), lower)), source, twins, Claim::OTHERS);
    const bool free = !c.record && !taken.contains(fs::file_name_of(c.path));
    if (better(std::move(c)) || free) break;
  }
  return chosen();
}

QString planned_output_path(const QString& source, const std::optional<QString>& postprocess_dir) {
  return plan_product(source, postprocess_dir).path;
}

QString product_name_family(const QString& source) { return twin_key(fs::file_name_of(source)); }

void state_source_folder(const QString& product, const QString& source) {
  const product_records::RecordRef record = product_records::look_up(product);
  if (!record || named_source(*record) != fs::file_name_of(source) || record->contains(SOURCE_FOLDER_KEY)) return;
  Json stated = *record;
  stated[SOURCE_FOLDER_KEY] = text::to_utf8(folder_of(source));
  try {
    product_records::put(product, stated);
  } catch (const stdfs::filesystem_error& e) {
    log().debug("后处理记录更新失败: %s %s", fs::file_name_of(product), detail::error_repr(e));
  }
}

std::optional<QString> recorded_source(const QString& product) {
  const product_records::RecordRef record = product_records::look_up(product);
  const std::optional<QString> name = record ? named_source(*record) : std::nullopt;
  // Read from a file in the library: only one plain name of the folder is taken.
  if (!name || !fs::is_safe_component(*name)) return std::nullopt;
  const QString beside = fs::from_path(fs::to_path(product).parent_path().parent_path() / fs::to_path(*name));
  // The file of another folder that shares this products folder, when the record names one.
  const std::optional<QString> folder = text_member(*record, SOURCE_FOLDER_KEY);
  if (folder && !names_source_folder(*folder, beside, product)) return fs::join(*folder, *name);
  return beside;
}

bool postprocess_ready(const QString& source, const std::optional<QString>& postprocess_dir,
                       const std::optional<SourceFingerprint>& known_source) {
  return check_ready(source, nullptr, postprocess_dir, known_source).has_value();
}

std::optional<Product> reuse_product(const QString& source, const std::optional<QString>& postprocess_dir,
                                     const std::optional<SourceFingerprint>& known_source) {
  return reuse(source, nullptr, postprocess_dir, known_source);
}

std::optional<Product> reuse_product_at(const PlannedProduct& product, const QString& source,
                                        const std::optional<SourceFingerprint>& known_source) {
  return reuse(source, &product, std::nullopt, known_source);
}

Product make_product(const QString& source, const ProcessTrackOptions& options) {
  const QString name = fs::file_name_of(source);
  if (!is_sync_audio(name))
    throw PostprocessGateError(
        QStringLiteral("bad_request"),
        QStringLiteral("不支持的源格式: ") + repr(raw_suffix(name)) + QStringLiteral("（同步只处理本地合法音频）"));
  const QString product = options.product ? *options.product : planned_output_path(source, options.postprocess_dir);
  stdfs::create_directories(fs::to_path(product).parent_path());

  // Another process (or thread) making this product finishes first; what it recorded may serve.
  std::optional<product_records::ProductLock> lock;
  if (!options.folder_locked) lock.emplace(product, options.check_cancelled, options.on_wait);
  // A product the folder's listing did not show may have been made since, unless the folder was
  // locked before it was listed: its record says so.
  const bool absent = options.product_absent && (options.folder_locked || !product_records::look_up(product));
  if (options.reuse_ready && !absent) {
    const PlannedProduct planned{product};
    if (std::optional<Product> ready = reuse(source, &planned, std::nullopt, options.known_source);
        ready && ready->sha256 != options.stale_sha256.value_or(QString()))
      return *ready;
  }

  // From here on a product already in place is being replaced: it must not pass as complete.
  if (!absent) withdraw_record(product, source);
  std::optional<SourceFingerprint> made_from;
  if (const std::optional<FileStamp> st = file_stamp(source)) {
    if (const std::optional<QString> digest = detail::current_sha256(source, st, options.known_source))
      made_from = SourceFingerprint{*digest, *st};
  }

  PostprocessRequest request;
  request.source_path = source;
  request.output_path = product;
  request.target_format = DEFAULT_TARGET_FORMAT;
  request.metadata = options.metadata.value_or(TrackMetadata{});
  request.check_cancelled = options.check_cancelled;

  DefaultAudioPostprocessor fallback;
  PostprocessRun run;
  try {
    run = run_postprocess(request, options.processor, nullptr, &fallback, made_from, absent);
  } catch (...) {
    detail::cleanup_partial(product, source);
    throw;
  }
  if (!run.failure && run.output_path) {
    // A processor may report another path than it was asked for; that output was validated
    // where it is and is taken from there, but it is no product of this folder to reuse.
    if (!detail::same_path_text(*run.output_path, product)) return read_product(*run.output_path);
    try {
      // Without a custom processor the built-in one made the product: a copy without tags,
      // since the request asks for none.
      return commit(product, source, made_from, options.processor == nullptr);
    } catch (...) {
      detail::cleanup_partial(product, source);
      throw;
    }
  }

  detail::cleanup_partial(product, source);
  const PostprocessFailure f =
      run.failure.value_or(PostprocessFailure{QStringLiteral("plugin_error"), QStringLiteral("后处理未产出结果")});
  QString detail_text = f.error_message.isEmpty() ? f.error_code : f.error_message;
  if (!f.validator_error_code.isEmpty())
    detail_text += QStringLiteral("（") + f.validator_error_code + QStringLiteral("）");
  log().error("同步后处理失败: %s -> %s code=%s reason=%s", name, fs::file_name_of(product), f.error_code, detail_text);
  throw PostprocessGateError(f.error_code, detail_text);
}

Product read_product(const QString& path) {
  return Product{path, static_cast<int64_t>(stdfs::file_size(fs::to_path(path))), providers::sha256_file(path)};
}

QString process_track(const QString& source, const ProcessTrackOptions& options) {
  return make_product(source, options).path;
}

namespace detail {

QString working_path(const QString& product) {
  const QString name = fs::file_name_of(product);
  const QString dir = fs::from_path(fs::to_path(product).parent_path());
  return fs::join(dir, stem_of(name) + TRANSFER_PART_SUFFIX + raw_suffix(name));
}

QString done_record_path(const QString& product) { return product + DONE_SUFFIX; }

void cleanup_partial(const QString& output, const std::optional<QString>& source) {
  // The record first, so that no product passes as complete while it is being removed.
  withdraw_record(output, source);
  for (const QString& candidate : {output, output + TRANSFER_PART_SUFFIX, working_path(output)})
    remove_regular_file(candidate);
}

}  // namespace detail

}  // namespace corvalen::application

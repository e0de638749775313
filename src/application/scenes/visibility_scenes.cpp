/*
 * Turns the playlist backups of a device into scenes and derives name sets from them. In
 * load_scenes the order matters: scenes are built, spellings unified where the medium ignores
 * case, user-held songs taken out of the device-songs scene, and the result sorted. The set
 * functions at the end are unions and differences that compare names exactly, so they rely on the
 * spellings having been unified before.
 */
#include "application/scenes/visibility_scenes.h"

#include "application/scenes/visibility_parked.h"
#include "base/logging_setup.h"
#include "storage/device_claims.h"
#include "storage/manifest.h"
#include "util/fs.h"
#include "util/text.h"

#include <QHash>
#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

// A missing key or a value that is no list gives an empty set. Names blank after trimming are
// dropped and repeated ones collapse, so no scene holds an empty name.
QSet<QString> names_of(const Json& backup, const char* key) {
  QSet<QString> names;
  auto entries = backup.find(key);
  if (entries == backup.end() || !entries->is_array()) return names;
  for (const Json& entry : *entries) {
    const QString name = text::strip(detail::member_text(entry, "device_name"));
    if (!name.isEmpty()) names.insert(name);
  }
  return names;
}

// What cannot be read of the backups, as a user text; empty when every backup was read.
QString unreadable_backups(const storage::BackupLoadResult& report) {
  if (!report.ok()) return QStringLiteral("歌单备份目录无法读取（") + report.error + QStringLiteral("）");
  if (report.skipped.empty()) return {};
  QString names;
  QStringList files;
  for (const storage::BackupIssue& issue : report.skipped) {
    files << issue.filename;
    // The brackets are part of what is searched for: 「Rock」 is not found inside 「Rock 2」, while
    // the bare name would be and would go unmentioned.
    const QString shown = QStringLiteral("「") + issue.name + QStringLiteral("」");
    if (!issue.name.isEmpty() && !names.contains(shown)) names += shown;
  }
  return (names.isEmpty() ? QString() : names + QStringLiteral("的")) + QStringLiteral("歌单备份损坏") +
         storage::damaged_backups_text(files);
}

// The entries of the folders below the music folder, each folder listed once when first asked.
class Listings {
 public:
  explicit Listings(const stdfs::path& root) : root_(root) {}

  // Whether the file lies at exactly the name below the music folder, visible or parked. On a
  // medium that ignores case a look-up finds the file under any spelling; the folder's listing
  // holds only the spelling the file has. A folder that cannot be listed holds nothing.
  bool holds(const QString& name) {
    if (!safe_name(name)) return false;
    const stdfs::path path = root_ / fs::to_path(name);
    auto it = entries_.find(path.parent_path());
    if (it == entries_.end()) {
      std::set<std::string> names;
      for (std::string& entry :
           devices::detail::folder_entries(path.parent_path()).value_or(std::vector<std::string>{}))
        names.insert(std::move(entry));
      // A folder that cannot be listed is kept as an empty set, so it is not tried again for the
      // next name.
      it = entries_.emplace(path.parent_path(), std::move(names)).first;
    }
    const std::string file = path.filename().string();
    // With "a.mp3.off" in the folder, "a.mp3" is held and "A.mp3" is not.
    return it->second.contains(file) || it->second.contains(file + OFF_SUFFIX.toStdString());
  }

 private:
  // A reference, so the path must outlive this object.
  const stdfs::path& root_;
  std::map<stdfs::path, std::set<std::string>> entries_;
};

// On a medium that ignores case: one spelling per file in every scene, the one the file has.
void one_spelling_per_file(std::vector<Scene>& scenes, const MediumNames& names, const stdfs::path& music_root) {
  // Groups every spelling under its folded key. Let-go names take part too, since let_go_members
  // later subtracts members from them by exact name.
  QHash<QString, QStringList> spellings;
  for (const Scene& s : scenes)
    for (const QSet<QString>* set : {&s.members, &s.let_go})
      for (const QString& n : *set) {
        QStringList& known = spellings[names.key(n)];
        if (!known.contains(n)) known << n;
      }
  QHash<QString, QString> chosen;
  Listings listings(music_root);
  for (auto it = spellings.begin(); it != spellings.end(); ++it) {
    QStringList& known = it.value();
    // A name with one spelling needs no decision, so its folder is not listed on its account.
    if (known.size() < 2) continue;
    // Set iteration has no fixed order; sorting makes the choice the same on every run.
    text::sort_code_points(known);
    // Given "Song.mp3" and "song.mp3" with "song.mp3.off" on the device, the second is chosen and
    // the first mapped to it; with neither on the device, "Song.mp3" wins as the first in order.
    const auto on_disk = std::find_if(known.begin(), known.end(), [&](const QString& n) { return listings.holds(n); });
    const QString& spelling = on_disk == known.end() ? known.first() : *on_disk;
    for (const QString& n : known)
      if (n != spelling) chosen.insert(n, spelling);
  }
  if (chosen.isEmpty()) return;
  for (Scene& s : scenes)
    for (QSet<QString>* set : {&s.members, &s.let_go}) {
      // Built anew, so two spellings inside one set become a single entry.
      QSet<QString> out;
      for (const QString& n : *set) out.insert(chosen.value(n, n));
      *set = std::move(out);
    }
}

}  // namespace

MediumNames MediumNames::of(const devices::DeviceFolders& device) {
  return MediumNames(devices::medium_folds_case(device.data_root));
}

std::vector<Scene> load_scenes(const devices::DeviceFolders& device, const SceneLoad& how) {
  const storage::BackupLoadResult report = storage::load_playlist_backups_report(device.data_root);
  const QString unreadable = unreadable_backups(report);
  // Set before the throw below, so the caller has the answer even when the load is refused.
  if (how.whole) *how.whole = unreadable.isEmpty();
  if (how.refused && !unreadable.isEmpty()) {
    visibility_log().warning("场景记录无法读取，不做改动：%s", unreadable);
    throw SceneRecordError(unreadable + QStringLiteral("：") + *how.refused);
  }
  std::vector<Scene> scenes;
  for (const Json& backup : report.backups) {
    const QString id = text::strip(detail::member_text(backup, "id"));
    const QString name = text::strip(detail::member_text(backup, "name"));
    // Checks refer to scenes by id, so a backup without one cannot be a scene. It still counts as
    // read: neither `whole` nor `refused` reacts to it.
    if (id.isEmpty()) {
      visibility_log().warning("歌单备份缺少 id，无法作为场景，已跳过：%r",
                               name.isEmpty() ? QStringLiteral("?") : name);
      continue;
    }
    scenes.push_back(Scene{id, name.isEmpty() ? id : name, names_of(backup, "tracks"),
                           names_of(backup, storage::BACKUP_REMOVED_KEY)});
  }
  const MediumNames names = how.names ? *how.names : MediumNames::of(device);
  // Has to come before the subtraction below, which would otherwise leave "song.mp3" in the
  // device-songs scene although a user scene holds "Song.mp3".
  if (names.folds_case()) one_spelling_per_file(scenes, names, device.music_root);
  QSet<QString> user_members;
  for (const Scene& s : scenes)
    if (s.id != DEVICE_SONGS_SCENE_ID) user_members.unite(s.members);
  // Visibility is a union over the checked scenes: a song left in both would stay visible through
  // the checked device-songs scene after its user scene was unchecked.
  for (Scene& s : scenes)
    if (s.id == DEVICE_SONGS_SCENE_ID) s.members.subtract(user_members);
  std::stable_sort(scenes.begin(), scenes.end(),
                   [](const Scene& a, const Scene& b) { return text::code_point_less(a.id, b.id); });
  return scenes;
}

QSet<QString> managed_members(const std::vector<Scene>& scenes) {
  QSet<QString> out;
  for (const Scene& s : scenes) out.unite(s.members);
  return out;
}

QSet<QString> visible_members(const std::vector<Scene>& scenes, const QStringList& checked) {
  const QSet<QString> wanted(checked.begin(), checked.end());
  QSet<QString> out;
  for (const Scene& s : scenes)
    if (wanted.contains(s.id)) out.unite(s.members);
  return out;
}

QSet<QString> let_go_members(const std::vector<Scene>& scenes) {
  QSet<QString> out;
  for (const Scene& s : scenes) out.unite(s.let_go);
  // A name one playlist let go but another still holds drops out here.
  return out.subtract(managed_members(scenes));
}

QStringList scene_ids(const std::vector<Scene>& scenes) {
  QStringList ids;
  ids.reserve(static_cast<qsizetype>(scenes.size()));
  for (const Scene& s : scenes) ids << s.id;
  return ids;
}

}  // namespace corvalen::application

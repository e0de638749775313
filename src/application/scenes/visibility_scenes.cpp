#include "application/scenes/visibility_scenes.h"

#include "application/scenes/visibility_parked.h"
#include "base/logging_setup.h"
#include "storage/manifest.h"
#include "util/text.h"

#include <algorithm>

namespace corvalen::application {

namespace {

QSet<QString> members_of(const Json& backup) {
  QSet<QString> members;
  auto tracks = backup.find("tracks");
  if (tracks == backup.end() || !tracks->is_array()) return members;
  for (const Json& entry : *tracks) {
    const QString name = text::strip(detail::member_text(entry, "device_name"));
    if (!name.isEmpty()) members.insert(name);
  }
  return members;
}

}  // namespace

std::vector<Scene> load_scenes(const std::filesystem::path& data_root) {
  const storage::BackupLoadResult report = storage::load_playlist_backups_report(data_root);
  std::vector<Scene> scenes;
  for (const Json& backup : report.backups) {
    const QString id = text::strip(detail::member_text(backup, "id"));
    const QString name = text::strip(detail::member_text(backup, "name"));
    if (id.isEmpty()) {
      visibility_log().warning("歌单备份缺少 id，无法作为场景，已跳过：%r",
                               name.isEmpty() ? QStringLiteral("?") : name);
      continue;
    }
    scenes.push_back(Scene{id, name.isEmpty() ? id : name, members_of(backup)});
  }
  QSet<QString> user_members;
  for (const Scene& s : scenes)
    if (s.id != DEVICE_SONGS_SCENE_ID) user_members.unite(s.members);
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

QStringList scene_ids(const std::vector<Scene>& scenes) {
  QStringList ids;
  ids.reserve(static_cast<qsizetype>(scenes.size()));
  for (const Scene& s : scenes) ids << s.id;
  return ids;
}

}  // namespace corvalen::application

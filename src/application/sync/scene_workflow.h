#pragma once
// Scene mode around a sync and the texts of every scene operation. The scene link is decided
// when the user starts a sync (first sync of a playlist to the device, or a re-sync, and which
// scenes must be checked afterwards) and applied after a successful sync through the visibility
// change. The prompt state decides whether the window may ask about an unfinished scene change;
// the receipt functions turn reports into texts. Logs through
// "corvalen.application.scene_workflow".
#include "application/scenes/scene_init.h"
#include "application/scenes/visibility.h"
#include "application/sync/sync_request.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace corvalen::application {

// ---- scene link ----

// The decision taken when a sync is started. Never changed afterwards.
struct SceneLink {
  QString device_key;
  devices::DeviceFolders device;
  // The id of the playlist's scene: the id its backup has, or gets from this sync (the playlist id
  // as text, or beside another library's backup of that id an id of its own).
  QString backup_id;
  QString scene_name;  // the playlist name, or backup_id when that is empty
  bool first_time;     // the device holds no backup of the playlist, and the ticks do not hold it
  QSet<QString> target_checked;
  bool operator==(const SceneLink&) const = default;
};

// The result of applying a link: the visibility report, or after an operating-system error the
// error's text and no report.
struct SceneOutcome {
  SceneLink link;
  std::optional<VisibilityReport> report{};
  QString error{};
};

struct SyncLinkRequest {
  QString device_key;
  devices::DeviceFolders device;  // the synced device; the panel must show its music folder
  int64_t playlist_id = 0;
  QString db_path;
  bool scene_mode = false;              // the panel shows the device in scene mode
  std::optional<QString> panel_root{};  // the device folder the panel shows
  QString scene_name;                   // the playlist name as the window knows it
  QStringList fallback_checked;         // the checks as the panel shows them
};

// Absent in normal mode and when the panel shows another device (or none). The playlist's scene
// is its backup as this library's sync reads the device's backups; without one it is synced for
// the first time (only it is shown afterwards), whatever songs the device holds for others, unless
// the ticks still hold its id (its backup went missing since). A re-sync follows the ticks.
std::optional<SceneLink> plan_sync_link(const SyncLinkRequest& request);

// What a sync started where no panel shows the device (the command line) finds of its scenes:
// the mode the device records, and the link the window would plan for it.
struct DeviceSyncLink {
  QString mode;                   // "scene", "normal" or "recovery" (detect_scene_mode)
  std::optional<SceneLink> link;  // absent unless the mode is "scene"
};

// The link of a sync of `req` decided from the device alone, as the window decides it once its
// panel has read the device: a device in scene mode links with the checks it records, one in
// normal mode does not, and one with an unfinished scene change does not either (the window asks
// about the change before anything follows the ticks). The scene's name is the playlist's.
DeviceSyncLink plan_device_sync_link(const SyncRequest& req);

// The names of the scenes with these ids, as the device's backups give them (the id where none
// does); the receipts name the scenes by them. A backup that cannot be read names nothing.
QStringList device_scene_names(const devices::DeviceFolders& folders, const QStringList& ids);

// What a sync that did not succeed says when it left its noted link unfinished on the device.
inline const QString TEXT_SYNC_LEFT_SCENE_CHANGE = QStringLiteral(
    "设备上有未完成的场景变更（同步未成功，本次同步的场景联动没有执行）：打开这台设备，选择继续或回滚未完成的场景变更");

// Whether the device holds the link's change noted and not yet run (an unfinished change that
// came after a sync). A parking log that cannot be read tells nothing: false.
bool link_left_unfinished(const SceneLink& link);

// Notes the link's change on the device before the sync writes its backup (note_link_due), so
// that a sync stopped before apply_after_sync leaves it unfinished for recovery. Never throws: a
// note that cannot be written leaves the link to run after the sync as before (one WARNING).
void note_sync_link(const SceneLink& link);

// The visibility change a link runs: (device folders, checked ids, progress) -> report.
using VisibilityApplier =
    std::function<VisibilityReport(const devices::DeviceFolders&, const QStringList&, const StepProgressFn&)>;

// Applies the link after the sync: absent without a link or when the sync did not succeed.
// Operating-system errors of the change and a record it cannot read (SceneRecordError) become an
// outcome with the error's text; the sync report is never changed. `apply` defaults to
// apply_visibility.
std::optional<SceneOutcome> apply_after_sync(const std::optional<SceneLink>& link, const SyncReport& report,
                                             const ProgressFn& on_progress = nullptr,
                                             const VisibilityApplier& apply = nullptr);

// ---- prompts ----

inline const QString PROMPT = QStringLiteral("prompt");
inline const QString DEFER = QStringLiteral("defer");
inline const QString SKIP = QStringLiteral("skip");

// The fingerprint of an unfinished scene change: what the user can see of its intent and progress.
struct RecoverySignature {
  QString state;
  int64_t done = 0;
  QStringList checked;           // ascending by code point
  QStringList previous_checked;  // ascending by code point
  bool operator==(const RecoverySignature&) const = default;
};

// Absent when the parking log in the device data folder is stable.
std::optional<RecoverySignature> recovery_signature(const std::filesystem::path& data_root);

class ScenePromptState {
 public:
  using Pending = std::pair<QString, RecoverySignature>;
  ScenePromptState() = default;
  QString decide(const QString& key, const std::optional<RecoverySignature>& signature, bool busy);
  void defer(const QString& key, const std::optional<RecoverySignature>& signature);
  std::optional<Pending> take_pending();
  bool has_pending() const { return pending_.has_value(); }
  void forget(const QString& key);

 private:
  QHash<QString, RecoverySignature> seen_;
  std::optional<Pending> pending_;
};

// ---- receipts: (headline, details joined by "\n") or one text ----

std::pair<QString, QString> format_init(const SceneInitReport& report);
std::pair<QString, QString> format_visibility(const VisibilityReport& report, const QStringList& scene_names);
QString visibility_receipt(const VisibilityReport& report, const QStringList& scene_names);
QString format_link_receipt(const std::optional<SceneOutcome>& outcome, const QStringList& scene_names = {});
// How many songs the scene link of a sync parked and why, as a part of the sync's headline:
// "停放隐藏 {n} 首（…）", empty when it parked none. A parked song is not on the headphones, so
// the headline says so, not only the receipt or the log.
QString link_parked_part(const std::optional<SceneOutcome>& outcome);
// Whether the link parked songs of a re-sync because the synced playlist is not among the
// scenes shown: the songs the user just synced are not playable until it is ticked.
bool link_hid_synced_songs(const std::optional<SceneOutcome>& outcome);
std::pair<QString, QString> format_recovery(const VisibilityReport& report, bool rollback);

}  // namespace corvalen::application

#pragma once
// The preview and sync commands: the plan of one playlist for one device, and the sync that
// writes it, with deletions only after --allow-delete.
#include "application/sync/scene_workflow.h"
#include "cli/cli.h"
#include "devices/discovery.h"
#include "domain/models.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvalen::cli {

// What the user does about a scene change left unfinished on the device.
inline const QString TEXT_SCENE_RECOVERY_HINT =
    QStringLiteral("请在窗口中打开这台设备，选择继续或回滚未完成的场景变更");
// Said before a sync of a device whose last scene change did not finish: its songs follow no tick.
inline const QString TEXT_SCENE_CHANGE_UNFINISHED =
    QStringLiteral("设备上有未完成的场景变更，本次同步的新歌直接可见；") + TEXT_SCENE_RECOVERY_HINT;

void register_sync_commands(Parser& parser);

// 0 after printing the plan; 1 when no device was chosen.
int cmd_preview(const Args& args);
// 0 when the run's report is ok and a scene link it ran finished; 1 when not, or no device was
// chosen; 2 when the plan deletes files and neither --allow-delete nor --yes was given (nothing
// is written then). A device in scene mode is linked as the window links it.
int cmd_sync(const Args& args);

namespace detail {

// The device the --device value chooses among the discovered ones; absent after printing why
// (nothing printed when there is no device at all). `wanted_folder` is the value made an
// absolute folder: a relative path typed from inside the device's parent finds it too.
std::optional<devices::DiscoveredDevice> pick_device(const QString& wanted,
                                                     const std::vector<devices::DiscoveredDevice>& found,
                                                     const std::optional<QString>& wanted_folder = std::nullopt);
// {'add': 2, 'skip': 1}: the plan's counts in the order the actions first occur.
QString counts_text(const domain::SyncPlan& plan);
// One item line of the preview.
QString preview_item_line(const domain::PreviewItem& item);
// The lines of a sync's scene link: how many songs it parked and why, and its receipt; a link
// that stopped midway says so and what to do. None without a link.
QStringList scene_lines(const std::optional<application::SceneOutcome>& outcome);
// One progress line of the sync.
QString progress_line(const QString& phase, int64_t done, int64_t total, const QString& detail);

}  // namespace detail

}  // namespace corvalen::cli

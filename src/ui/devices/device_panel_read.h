#pragma once
// What the views of a device's playlist records (the left column's "设备歌单", the backups
// window) show beside the records themselves: the scene ticks, the panel memory's checks and guide
// flag, the names parked on the device and the records' own cover pictures. It is read in one go
// on a worker thread, right after the records: a device whose file system stops answering stops
// that worker, and drawing the rows never touches a file of the device. Logs through "corvalen.ui".
#include "devices/layout.h"
#include "storage/manifest.h"
#include "ui/playlists/playlist_cover.h"

#include <QMetaType>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <optional>

namespace corvalen::ui {

struct DevicePanelRead {
  devices::DeviceFolders folders{};  // where it was read
  // The music folder answered; nothing else is read (and no guide is due) without it.
  bool root_found = false;
  // The scenes shown as ticked: the parking log decides. A look writes nothing on the device: a
  // memory that disagrees follows the next change the user makes.
  QSet<QString> checked{};
  bool guide_seen = false;
  // The visible names of the files parked on the device.
  QSet<QString> parked_names{};
  // The records' own covers by the names the records give, as read from the covers folder.
  std::map<QString, CoverImage> covers{};

  // The cover read for the records that name `name`; absent when none was read.
  std::optional<CoverImage> cover(const QString& name) const;
};

// Any thread (the views call it on workers): reads the above at `folders` for the records' covers.
// A part that cannot be read stays empty, with a WARNING where the failure says more than absence.
DevicePanelRead read_device_panel(const devices::DeviceFolders& folders, const storage::BackupLoadResult& records);

namespace detail {
// Test seam: the read above (a device that stops answering); returns the previous one, {} restores
// the real one.
using DevicePanelReader =
    std::function<DevicePanelRead(const devices::DeviceFolders&, const storage::BackupLoadResult&)>;
DevicePanelReader set_device_panel_reader(DevicePanelReader reader);
}  // namespace detail

}  // namespace corvalen::ui

Q_DECLARE_METATYPE(corvalen::devices::DeviceFolders)
Q_DECLARE_METATYPE(corvalen::ui::DevicePanelRead)

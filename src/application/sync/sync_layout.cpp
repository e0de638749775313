#include "application/sync/sync_layout.h"

#include "base/logging_setup.h"
#include "domain/device_data.h"
#include "util/fs.h"
#include "util/repr.h"

#include <QRegularExpression>
#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

stdfs::path device_root(const SyncRequest& req) {
  const stdfs::path base = fs::to_path(req.device.mount_path);
  QString folder;
  QString label;
  if (!req.target_subdir.isEmpty()) {
    folder = req.target_subdir;
    label = QStringLiteral("显式 target_subdir");
  } else if (!req.device.music_dir_override.isEmpty()) {
    folder = req.device.music_dir_override;
    label = QStringLiteral("自定义音乐目录覆盖");
  } else if (!req.device.music_dir.isEmpty()) {
    folder = req.device.music_dir;
    label = QStringLiteral("自动识别");
  }
  if (folder.isEmpty()) {
    orchestrator_log().debug("设备根: %s（根目录）", fs::from_path(base));
    return base;
  }
  stdfs::path target = base;
  static const QRegularExpression sep(QStringLiteral("[/\\\\]"));
  for (const QString& part : folder.split(sep, Qt::SkipEmptyParts)) {
    // "." adds nothing; ".." would leave the device and adds nothing either.
    if (part == QStringLiteral(".") || part == QStringLiteral("..")) continue;
    target /= fs::to_path(part);
  }
  orchestrator_log().debug("设备根: %s（%s: %r）", fs::from_path(target), label, folder);
  return target;
}

SyncRoots layout_for(const SyncRequest& req, bool migrate_now, const LayoutMigrator& migrate,
                     const domain::RootIdentity* planned, const devices::DeviceLockWait* wait) {
  std::shared_ptr<devices::DeviceIo> io;
  // A request's folder cannot move the music folder that the device has recorded: the files,
  // the manifest and the backups there belong to it. The same folder, or none recorded yet, is
  // fine; anything else is refused rather than quietly ignored.
  const auto check_request_folder = [&](const devices::DeviceLayout& layout) {
    if (req.target_subdir.isEmpty() || !layout.music_recorded) return;
    const stdfs::path asked =
        devices::detail::music_root(fs::to_path(layout.volume_root),
                                    devices::resolved(fs::to_path(req.device.mount_path)), {}, {}, req.target_subdir)
            .path;
    if (asked.lexically_normal() == fs::to_path(layout.music_root).lexically_normal()) return;
    throw std::invalid_argument((QStringLiteral("设备已记录音乐目录 ") + layout.music_root +
                                 QStringLiteral("，不能改用目标子目录 ") + repr(req.target_subdir))
                                    .toStdString());
  };
  const auto resolve = [&](const char* mode) {
    devices::DeviceLayout layout = devices::resolve_layout(req.device, QString::fromLatin1(mode), std::nullopt,
                                                           req.target_subdir, devices::default_features(), io.get());
    check_request_folder(layout);
    return layout;
  };
  devices::DeviceLayout layout = resolve("read");
  if (!layout.layout_error.isEmpty())
    throw std::invalid_argument(("设备布局文件损坏: " + layout.layout_error).toStdString());
  if (!layout.supported)
    throw std::invalid_argument(
        QStringLiteral("设备布局版本过新（schema=%1），请升级应用").arg(layout.schema).toStdString());
  std::shared_ptr<devices::DeviceLock> lock;
  if (migrate_now) {
    io = devices::DeviceIo::open(fs::to_path(layout.volume_root));
    if (planned && !io->is_root_of(*planned)) {
      orchestrator_log().error("同步中止: 设备目录已不是预览时的目录（拔出或卸载）: %s", layout.volume_root);
      throw devices::DeviceGoneError();
    }
    lock = std::make_shared<devices::DeviceLock>(*io, fs::to_path(layout.data_root), wait);
  }
  bool migrated = false;
  if (layout.needs_migration && migrate_now) {
    orchestrator_log().info("设备数据需要整理: %s", layout.data_root);
    if (!migrate) throw std::runtime_error("设备数据整理失败: 没有可用的迁移");
    const MigrationOutcome report = migrate(layout);
    if (!report.ok) throw std::runtime_error(("设备数据整理失败: " + report.error).toStdString());
    migrated = true;
    layout = resolve("read");
  }
  if (layout.source != QStringLiteral("layout") && layout.needs_migration) {
    const devices::LegacyRoot* newest = nullptr;
    for (const auto& r : layout.legacy)
      if (r.has_data() && (!newest || r.mtime > newest->mtime)) newest = &r;
    const stdfs::path base = newest ? fs::to_path(newest->path).parent_path() : device_root(req);
    return {layout, devices::device_folders(base, fs::to_path(layout.volume_root)).data_root, base, migrated, io, lock};
  }
  if (migrate_now) {
    // A device whose data folder holds nothing yet but the lock gets its record now.
    const std::vector<fs::DirEntry> entries = io->list(fs::to_path(layout.data_root));
    const bool fresh = std::all_of(entries.begin(), entries.end(),
                                   [](const fs::DirEntry& e) { return e.name == domain::DEVICE_LOCK_NAME; });
    if (fresh) layout = resolve("write");
    // A music folder that is not there yet (a new --subdir, a recorded folder the user removed)
    // is made, or every copy into it would fail.
    io->make_dirs(fs::to_path(layout.music_root));
    // A run killed in the middle of writing its manifest or a backup left the temporary of that
    // write; while this run holds the device, no other writes there, and the next write of the
    // same file may be far off (a run that changes nothing writes no record).
    for (const stdfs::path& folder :
         {fs::to_path(layout.data_root), fs::to_path(layout.data_root) / domain::PLAYLISTS_DIR_NAME}) {
      try {
        if (io->exists(folder)) fs::remove_dead_temporaries_in(io->open_folder(folder).get());
      } catch (const std::system_error&) {
        // Leftovers that cannot be reached now stay for a later run.
      }
    }
  }
  return {layout, fs::to_path(layout.data_root), fs::to_path(layout.music_root), migrated, io, lock};
}

}  // namespace corvalen::application

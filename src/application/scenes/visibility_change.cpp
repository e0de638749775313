#include "application/scenes/visibility_change.h"
#include "util/seam.h"

#include "application/scenes/unwritable_device.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "application/scenes/visibility_scenes.h"
#include "base/logging_setup.h"
#include "devices/device_io.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <QHash>
#include <QSet>
#include <chrono>
#include <mutex>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

// Room beyond the entries for what a later version of the log may say more (a failure line,
// longer counts).
constexpr int64_t ROOM_SLACK_BYTES = 1024;

Seam<detail::RenameHook>& hook_seam() {
  static Seam<detail::RenameHook> s;
  return s;
}

int64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// A name read from a backup or the log as a path below the root: it passes the shared validator
// and, with every existing link resolved, stays inside the root.
std::optional<stdfs::path> member_path(const stdfs::path& root, const QString& name) {
  if (!safe_name(name)) return std::nullopt;
  return fs::safe_join(root, name);
}

using detail::cannot_look;
using detail::folder_of;

class Change {
 public:
  Change(const fs::Beneath& io, const devices::DeviceFolders& device, ParkedLog& data, int64_t base_done,
         const StepProgressFn& on_progress)
      : io_(io),
        device_(device),
        names_(MediumNames::of(device)),
        root_(device.music_root),
        data_root_(device.data_root),
        data_(data),
        base_done_(base_done),
        done_(base_done),
        on_progress_(on_progress) {}

  VisibilityReport run(const std::optional<QStringList>& requested, bool resumed);

 private:
  struct Unpark {
    QString parked;
    QString name;
  };

  void tick();
  // Saves the log; one that is not `needed` is passed over where the device has no room for it.
  void save(bool needed);
  VisibilityReport fail(const char* operation, const QString& name, const std::system_error& e);
  VisibilityReport report(bool ok) const;
  QString scene_of(const QString& name) const { return scene_of_.value(name); }
  // The parked copy of `name`: the name followed by ".off", as the log registers it (in another
  // spelling of that name where the medium ignores case).
  QString parked_name(const QString& name) const { return log_key_of_.value(names_.key(name), name + OFF_SUFFIX); }

  const fs::Beneath& io_;
  const devices::DeviceFolders& device_;
  const MediumNames names_;
  const stdfs::path& root_;
  const stdfs::path& data_root_;
  ParkedLog& data_;
  const int64_t base_done_;
  int64_t done_;
  const StepProgressFn& on_progress_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  Logger& log_ = visibility_log();

  // A folder whose songs could not be examined: they stay as they are, and the change says so.
  void unreadable(const QString& name);

  QStringList target_, unknown_, skipped_, playable_, unlisted_;
  QHash<QString, QString> scene_of_;
  QHash<QString, QString> log_key_of_;  // the key of a name, as the medium compares it -> log key
  int64_t total_ops_ = 0, processed_ = 0;
  int64_t moved_to_parked_ = 0, moved_to_visible_ = 0, dropped_ = 0;
  int64_t visible_ = 0, parked_ = 0;
  int64_t room_ = 0;  // the bytes the log's file holds while the change runs
};

VisibilityReport Change::run(const std::optional<QStringList>& requested, bool resumed) {
  // Phase 1: target and scope. A backup that cannot be read leaves its scene's members unknown:
  // nothing moves.
  const std::vector<Scene> scenes = load_scenes(device_, {.names = names_, .refused = detail::TEXT_CHANGE_REFUSED});
  QSet<QString> known;
  for (const Scene& s : scenes) known.insert(s.id);
  const QStringList asked = requested ? *requested : scene_ids(scenes);
  // The ticks as the user gave them: an id whose backup is not on the device (yet, or any more)
  // changes no file but stays ticked, so that its songs are shown when its backup is there again.
  QStringList ticked;
  for (const QString& id : asked) {
    if (ticked.contains(id)) continue;
    ticked << id;
    if (known.contains(id)) {
      target_ << id;
    } else {
      unknown_ << id;
      log_.warning("未知场景 id，已忽略：%r（设备上无此备份）", id);
    }
  }
  const QSet<QString> managed = managed_members(scenes);
  const QSet<QString> visible_target = visible_members(scenes, target_);
  const QSet<QString> let_go = let_go_members(scenes);
  const qsizetype want_parked = (managed - visible_target).size();

  // Phase 2: plan from the names on the disk; the folder is never listed. A name the log records
  // in another spelling of a scene member's file is that member.
  for (const Scene& s : scenes)
    for (const QString& m : s.members)
      if (!visible_target.contains(m) && !scene_of_.contains(m)) scene_of_.insert(m, s.id);
  QHash<QString, QString> member_of_key;
  for (const QSet<QString>* set : {&managed, &let_go})
    for (const QString& m : *set) member_of_key.insert(names_.key(m), m);
  QSet<QString> candidate_set = managed + let_go;
  for (const auto& [key, entry] : data_.parked) {
    const QString original = entry.original.isEmpty() ? strip_off(key) : entry.original;
    candidate_set.insert(member_of_key.value(names_.key(original), original));
    if (key.endsWith(OFF_SUFFIX)) log_key_of_.insert(names_.key(strip_off(key)), key);
  }
  QStringList candidates(candidate_set.begin(), candidate_set.end());
  text::sort_code_points(candidates);

  std::vector<Unpark> unpark_ops;
  QStringList park_ops;
  for (const QString& name : candidates) {
    const QString parked = parked_name(name);
    // The parked copy lies in the same folder; renaming a link never follows it.
    const std::optional<stdfs::path> plain_path = member_path(root_, name);
    if (!plain_path && safe_name(name) && cannot_look(root_, name)) {
      unreadable(name);
      continue;
    }
    const std::optional<stdfs::path> off_path =
        plain_path && safe_name(parked) ? std::optional(root_ / fs::to_path(parked)) : std::nullopt;
    if (!off_path) {
      log_.warning("场景成员文件名非法，跳过：%r", name);
      skipped_ << name;
      continue;
    }
    bool has_plain = false, has_off = false;
    try {
      has_plain = detail::lexists(*plain_path);
      has_off = detail::lexists(*off_path);
    } catch (const stdfs::filesystem_error&) {
      unreadable(name);
      continue;
    }
    // A file a playlist let go is its until a sync deletes it: parked, it stays parked; visible,
    // it stays visible.
    const bool held_as_is = !managed.contains(name) && let_go.contains(name);
    const bool should_be_visible = visible_target.contains(name) || (!managed.contains(name) && !held_as_is);
    if (should_be_visible) {
      if (has_off) unpark_ops.push_back({parked, name});
    } else if (has_plain && !has_off) {
      if (!held_as_is) park_ops << name;
    } else if (has_off && !has_plain) {
      if (!data_.parked.contains(parked)) {
        log_.info("补登记停放残留：%s", parked);
        data_.parked.insert_or_assign(parked, ParkedEntry{scene_of(name), name, now_iso()});
      }
    } else if (has_off && has_plain) {
      log_.warning("可见与停放副本同时存在，跳过（需人工确认）：%s", name);
      skipped_ << name;
      playable_ << name;
    }
  }
  QSet<QString> unpark_keys;
  for (const Unpark& op : unpark_ops) unpark_keys.insert(op.parked);
  total_ops_ = static_cast<int64_t>(unpark_ops.size()) + park_ops.size();
  log_.info("可见性变更规模: 场景=%d 勾选=%d 受管文件=%d 应停放=%d 待恢复可见=%d 待停放=%d",
            static_cast<int64_t>(scenes.size()), target_.size(), managed.size(), want_parked,
            static_cast<int64_t>(unpark_ops.size()), park_ops.size());

  // Phase 3: the change is on record before anything moves. A change without a rename records
  // only its outcome, so that one which changes nothing writes nothing. A continued change is on
  // record already: where the device has no room to note the new target, it goes on without.
  if (!resumed) data_.previous_checked = data_.checked;
  data_.restore = false;
  data_.after_sync = false;
  data_.checked = ticked;
  data_.failed.clear();
  if (total_ops_ != 0 || resumed) data_.done = base_done_;
  if (total_ops_ != 0) {
    data_.state = STATE_APPLYING;
    // The record holds the room of its largest later version from the start: the entries it has
    // now (a rollback ends with them) and one for every file it parks. Continued or rolled back
    // on a device that has filled up meanwhile, the change needs no new space.
    room_ = static_cast<int64_t>(detail::render_parked(data_).size()) + ROOM_SLACK_BYTES;
    for (const QString& name : park_ops)
      room_ += detail::entry_bytes(name + OFF_SUFFIX, ParkedEntry{scene_of(name), name, now_iso()});
    save(!resumed);
  }

  // Phase 4: unpark everything first.
  for (const Unpark& op : unpark_ops) {
    const stdfs::path off_path = root_ / fs::to_path(op.parked);
    const stdfs::path plain_path = root_ / fs::to_path(op.name);
    if (!detail::lexists(off_path)) {
      log_.warning("停放条目失真（磁盘无此文件），丢弃：%s", op.parked);
      data_.parked.erase(op.parked);
      ++dropped_;
      tick();
      continue;
    }
    if (detail::lexists(plain_path)) {
      log_.warning("可见副本已存在，丢弃停放记录（保留 .off 副本 %s）", op.parked);
      data_.parked.erase(op.parked);
      ++dropped_;
      tick();
      continue;
    }
    if (detail::name_too_long(op.name)) {
      log_.warning("目标文件名超过 %d 字节，跳过恢复：%r", MAX_NAME_BYTES, op.parked);
      skipped_ << op.parked;
      continue;
    }
    try {
      detail::rename_file(io_, off_path, plain_path);
    } catch (const std::system_error& e) {
      return fail("恢复可见", op.parked, e);
    }
    data_.parked.erase(op.parked);
    ++moved_to_visible_;
    tick();
  }

  // Phase 5: park.
  for (const QString& name : park_ops) {
    const QString parked = name + OFF_SUFFIX;
    const stdfs::path off_path = root_ / fs::to_path(parked);
    const stdfs::path plain_path = root_ / fs::to_path(name);
    if (detail::lexists(off_path)) {
      log_.warning("停放目标名已被占用，跳过（保持不变）：%s", parked);
      skipped_ << parked;
      continue;
    }
    if (!detail::lexists(plain_path)) {
      log_.debug("成员文件已不在设备上，跳过停放：%r", name);
      continue;
    }
    if (detail::name_too_long(parked)) {
      log_.warning("停放名超过 %d 字节，跳过：%r", MAX_NAME_BYTES, name);
      skipped_ << name;
      continue;
    }
    try {
      detail::rename_file(io_, plain_path, off_path);
    } catch (const std::system_error& e) {
      return fail("停放", name, e);
    }
    // An entry of a copy this file had under another spelling stood for no file.
    if (const QString earlier = parked_name(name); earlier != parked) data_.parked.erase(earlier);
    data_.parked.insert_or_assign(parked, ParkedEntry{scene_of(name), name, now_iso()});
    ++moved_to_parked_;
    tick();
  }

  // Phase 6: entries whose file is gone leave the log; the log is stable again.
  dropped_ += detail::drop_stale_entries(data_, root_, unpark_keys);
  data_.state = STATE_STABLE;
  if (total_ops_ != 0 || resumed) data_.done = done_;
  data_.failed.clear();
  data_.previous_checked.reset();
  detail::save_outcome(io_, device_, data_);

  // Phase 7: the panel memory follows; it is a memory, so a failure only warns.
  try {
    const SceneUiMemory memory = load_scene_ui(data_root_);
    save_scene_ui(io_, data_root_, data_.checked, memory.guide_seen, SCENE_MODE_SCENE);
  } catch (const std::system_error& e) {
    log_.warning("界面记忆写入失败（可见性结果不受影响）：%s", detail::failure_message(e));
  }

  // Phase 8: report. The change is whole only where every song it was to move could be looked at.
  visible_ = detail::visible_count(root_, managed);
  parked_ = data_.parked.size();
  VisibilityReport out = report(unlisted_.isEmpty());
  if (!unlisted_.isEmpty()) {
    out.state = STATE_STABLE;
    out.error = unlisted_text(unlisted_, false);
    log_.warning("可见性变更未完成: 文件夹无法读取，其中的歌曲保持原样: %s", unlisted_);
  }
  log_.info("可见性变更完成: 勾选=%s 可见=%d 停放=%d 新停放=%d 新可见=%d 丢弃=%d 耗时 %dms", target_, visible_, parked_,
            moved_to_parked_, moved_to_visible_, dropped_, out.elapsed_ms);
  if (on_progress_ && total_ops_ != 0) on_progress_(done_, base_done_ + total_ops_);
  return out;
}

void Change::unreadable(const QString& name) {
  const QString folder = folder_of(name);
  log_.warning("文件夹无法读取，跳过其中的场景成员：%r", name);
  if (!unlisted_.contains(folder)) unlisted_ << folder;
}

void Change::tick() {
  ++done_;
  ++processed_;
  if (on_progress_) on_progress_(done_, base_done_ + total_ops_);
  if (processed_ % PROGRESS_SAVE_EVERY == 0) {
    data_.done = done_;
    save(false);
    log_.info("可见性变更心跳: %d/%d 已停放=%d 已恢复=%d", done_, base_done_ + total_ops_, moved_to_parked_,
              moved_to_visible_);
  }
}

VisibilityReport Change::fail(const char* operation, const QString& name, const std::system_error& e) {
  log_.exception("可见性变更失败，state=inconsistent：%s %s", operation, name);
  const QString message = detail::failure_message(e);
  data_.state = STATE_INCONSISTENT;
  data_.done = done_;
  data_.failed = QStringList{name + QStringLiteral(": ") + error_type_name(e) + QStringLiteral(": ") + message};
  save(false);
  VisibilityReport out = report(false);
  const QString said = unwritable_text(e.code(), root_, true);
  out.error = name + QStringLiteral(": ") + (said.isEmpty() ? device_failure_text(e) : said);
  return out;
}

void Change::save(bool needed) {
  if (needed) {
    save_parked(io_, data_root_, data_, room_);
  } else {
    detail::save_progress(io_, device_, data_, room_);
  }
}

VisibilityReport Change::report(bool ok) const {
  VisibilityReport out;
  out.ok = ok;
  out.state = ok ? STATE_STABLE : STATE_INCONSISTENT;
  out.checked = target_;
  out.visible = ok ? visible_ : 0;
  out.parked = ok ? parked_ : 0;
  out.moved_to_parked = moved_to_parked_;
  out.moved_to_visible = moved_to_visible_;
  out.dropped = dropped_;
  out.skipped = skipped_;
  out.playable = playable_;
  out.unknown_checked = unknown_;
  out.unlisted = unlisted_;
  out.done = done_;
  out.total = base_done_ + total_ops_;
  out.elapsed_ms = elapsed_ms_since(started_);
  return out;
}

}  // namespace

namespace detail {

VisibilityReport execute(const fs::Beneath& io, const devices::DeviceFolders& device,
                         const std::optional<QStringList>& requested, ParkedLog& data, int64_t base_done, bool resumed,
                         const StepProgressFn& on_progress) {
  return Change(io, device, data, base_done, on_progress).run(requested, resumed);
}

void save_progress(const fs::Beneath& io, const devices::DeviceFolders& device, ParkedLog& data, int64_t room) {
  try {
    save_parked(io, device.data_root, data, room);
  } catch (const std::system_error& e) {
    // The device records the change as unfinished already: a step or a failure that cannot be
    // noted for lack of room leaves that record, and a recovery plans from the disk again.
    if (read_only(e.code())) throw UnwritableDeviceError(e, device.music_root, true);
    if (!out_of_space(e.code())) throw;
    visibility_log().warning("设备空间已满，停放记录未更新（设备上仍记着这次未完成的变更）：%s", failure_message(e));
  }
}

void save_outcome(const fs::Beneath& io, const devices::DeviceFolders& device, ParkedLog& data) {
  try {
    save_parked(io, device.data_root, data);
  } catch (const std::system_error& e) {
    // The files are where the change wanted them; only the record of it is missing.
    if (out_of_space(e.code()) || read_only(e.code())) throw UnwritableDeviceError(e, device.music_root, true);
    throw;
  }
}

int64_t visible_count(const stdfs::path& root, const QSet<QString>& names) {
  int64_t visible = 0;
  for (const QString& name : names) {
    const std::optional<stdfs::path> path = member_path(root, name);
    try {
      if (path && detail::file_type_of(*path, false) == stdfs::file_type::regular) ++visible;
    } catch (const stdfs::filesystem_error&) {
      // In a folder that cannot be read: not seen, so not counted.
    }
  }
  return visible;
}

int64_t drop_stale_entries(ParkedLog& data, const stdfs::path& root, const QSet<QString>& keep) {
  QStringList keys = data.parked.keys();
  text::sort_code_points(keys);
  int64_t dropped = 0;
  for (const QString& key : keys) {
    if (keep.contains(key)) continue;
    const std::optional<stdfs::path> path = member_path(root, key);
    try {
      if (path ? detail::lexists(*path) : safe_name(key) && cannot_look(root, key)) continue;
    } catch (const stdfs::filesystem_error&) {
      continue;  // its folder cannot be read: the file is not seen gone
    }
    const ParkedEntry* entry = data.parked.find(key);
    visibility_log().warning("停放条目失真（磁盘无 %s），丢弃：%s", key, entry->original);
    data.parked.erase(key);
    ++dropped;
  }
  return dropped;
}

bool cannot_look(const stdfs::path& root, const QString& name) {
  try {
    (void)file_type_of(root / fs::to_path(name), false);
    return false;
  } catch (const stdfs::filesystem_error&) {
    return true;
  }
}

QString folder_of(const QString& name) {
  const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? QString() : name.left(slash);
}

bool name_too_long(const QString& name) { return name.toUtf8().size() > MAX_NAME_BYTES; }

void rename_file(const fs::Beneath& io, const stdfs::path& from, const stdfs::path& to) {
  const RenameHook hook = hook_seam().get();
  if (hook) hook(from, to);
  if (!io.rename(from, to, true))
    throw stdfs::filesystem_error("rename", from, to, std::error_code(EEXIST, std::generic_category()));
}

RenameHook set_rename_hook(RenameHook hook) { return hook_seam().set(std::move(hook)); }

}  // namespace detail

QString named_folders(const QStringList& folders) {
  QString named;
  for (const QString& f : folders)
    named += QStringLiteral("「") + (f.isEmpty() ? QStringLiteral("音乐文件夹") : f) + QStringLiteral("」");
  return named;
}

QString unlisted_text(const QStringList& folders, bool restore) {
  const QString which = QStringLiteral("无法读取文件夹") + named_folders(folders);
  return restore ? which + QStringLiteral("，其中停放的歌曲没有恢复：重新插好或恢复访问权限后再切回常规模式")
                 : which + QStringLiteral("，其中的歌曲没有按勾选切换：重新插好或恢复访问权限后再切换一次场景");
}

namespace {

QStringList sorted_ids(const QSet<QString>& ids) {
  QStringList out(ids.begin(), ids.end());
  text::sort_code_points(out);
  return out;
}

// The change towards `checked` on a device whose lock the caller holds.
VisibilityReport apply_locked(const fs::Beneath& io, const devices::DeviceFolders& device,
                              const std::optional<QStringList>& checked, const StepProgressFn& on_progress) {
  Logger& log = visibility_log();
  // A log that cannot be read leaves unknown what is parked, for which scene, and whether a change
  // was under way: nothing moves. Leaving scene mode shows every song again and starts a new log.
  ParkedLog data =
      load_parked_whole(device.data_root, detail::TEXT_CHANGE_REFUSED + QStringLiteral("；切回常规模式可恢复全部歌曲"));
  const bool resumed = data.state != STATE_STABLE;
  if (resumed && data.after_sync)
    log.info("续上同步前记下的场景联动: 勾选=%s", data.checked ? PyValue(*data.checked) : PyValue());
  else if (resumed)
    log.warning("发现未完成的场景变更（state=%s done=%d），按新目标续跑", data.state, data.done);
  log.info("可见性变更开始: 目标勾选=%s 已完成(续跑)=%d 设备=%s",
           checked ? PyValue(*checked) : PyValue(QStringLiteral("全部")), resumed ? data.done : int64_t{0},
           device.music_root);
  return detail::execute(io, device, checked, data, resumed ? data.done : 0, resumed, on_progress);
}

}  // namespace

VisibilityReport apply_visibility(const devices::DeviceFolders& device, const std::optional<QStringList>& checked,
                                  const StepProgressFn& on_progress, const devices::DeviceLockWait& wait) {
  return said_when_unwritable(device.music_root, [&] {
    const auto io = devices::DeviceIo::open(device.device_root());
    const devices::DeviceLock lock(*io, device.data_root, &wait);
    return apply_locked(*io, device, checked, on_progress);
  });
}

void note_link_due(const devices::DeviceFolders& device, const QStringList& checked) {
  const auto io = devices::DeviceIo::open(device.device_root());
  const devices::DeviceLock lock(*io, device.data_root);
  ParkedLog data = load_parked_whole(device.data_root, detail::TEXT_CHANGE_REFUSED);
  // An unfinished change stands on record already; the link continues it toward its own target.
  if (data.state != STATE_STABLE) return;
  data.previous_checked = data.checked;
  data.checked = checked;
  data.state = STATE_APPLYING;
  data.after_sync = true;
  data.done = 0;
  data.failed.clear();
  save_parked(*io, device.data_root, data);
  visibility_log().info("同步的场景联动已记下（同步结束后执行）: 勾选=%s 设备=%s", checked, device.music_root);
}

VisibilityReport apply_ticks(const devices::DeviceFolders& device, const std::vector<Tick>& ticks,
                             const StepProgressFn& on_progress, const devices::DeviceLockWait& wait) {
  return said_when_unwritable(device.music_root, [&] {
    const auto io = devices::DeviceIo::open(device.device_root());
    const devices::DeviceLock lock(*io, device.data_root, &wait);
    const QSet<QString> remembered = resolve_checked_ids(device);
    QSet<QString> target = remembered;
    PyValue::List shown_ticks;
    for (const auto& [id, ticked] : ticks) {
      if (ticked) {
        target.insert(id);
      } else {
        target.remove(id);
      }
      shown_ticks.emplace_back(PyValue::tuple({PyValue(id), PyValue(ticked)}));
    }
    const QStringList target_list = sorted_ids(target);
    visibility_log().info("勾选变更: 设备记忆勾选=%s 变更=%s → 目标勾选=%s", sorted_ids(remembered),
                          PyValue::list(std::move(shown_ticks)), target_list);
    return apply_locked(*io, device, target_list, on_progress);
  });
}

}  // namespace corvalen::application

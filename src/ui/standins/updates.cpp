/*
 * Decides whether an update is offered, words the outcome of a check and stores a small state
 * record as JSON. check_for_update fills in version, platform and one error text and leaves the
 * manifest empty, so its result is never available. UpdateState::load falls back to defaults on
 * failure, while save lets exceptions reach its caller.
 */
#include "ui/standins/updates.h"

#include "util/fs.h"
#include "util/json.h"

#include <QDateTime>
#include <QVersionNumber>

namespace corvalen::ui {

int compare_versions(const QString& a, const QString& b) {
  // Parsing stops at the first part that is not a number, so "1.2.0-rc1" compares equal to
  // "1.2.0".
  return QVersionNumber::compare(QVersionNumber::fromString(a.trimmed()), QVersionNumber::fromString(b.trimmed()));
}

bool UpdateCheck::available() const { return manifest && compare_versions(manifest->version, current) > 0; }

bool UpdateCheck::should_prompt(const QString& skipped_version, const QString& machine_id, bool manual) const {
  if (!available()) return false;
  // A manual check or a mandatory version overrides both the skipped version and the rollout
  // share, so this test has to come before those two.
  if (manual || manifest->mandatory) return true;
  if (!skipped_version.isEmpty() && manifest->version == skipped_version) return false;
  if (machine_id.isEmpty() || manifest->rollout >= 1.0) return true;
  // The computer's place in the rollout: a stable bucket in [0, 1) from its identifier.
  bool ok = false;
  // Eight hex digits reach at most 0xFFFFFFFF, so the quotient stays below 1. An identifier
  // starting with 40000000 gives 0.25: prompted at a rollout of 0.3, not at 0.25.
  const double bucket = double(machine_id.left(8).toULongLong(&ok, 16)) / double(0x100000000ULL);
  // An identifier that does not start with hex digits has no bucket and is prompted.
  return !ok || bucket < manifest->rollout;
}

QString UpdateCheck::summary() const {
  if (available())
    return QStringLiteral("发现新版本 ") + manifest->version + QStringLiteral("（来源 ") +
           source.value_or(QStringLiteral("未知")) + QStringLiteral("）");
  if (attempted == 0 && errors.size() == 1 && errors.front() == UPDATES_NOT_CONFIGURED) return UPDATES_NOT_CONFIGURED;
  // Three attempts with three errors count as a failed check; three attempts with one error fall
  // through to the next line.
  if (!errors.isEmpty() && attempted != 0 && errors.size() >= attempted) return QStringLiteral("检查更新失败");
  if (!errors.isEmpty()) return QStringLiteral("已是最新版本（部分信源不可用）");
  return QStringLiteral("已是最新版本");
}

UpdateState UpdateState::load(const std::filesystem::path& path) {
  UpdateState state;
  try {
    const auto bytes = fs::read_file_if_exists(path, 1 << 20);
    if (!bytes) return state;
    const auto json = try_parse_json(*bytes);
    if (!json || !json->is_object()) return state;
    state.last_check_at = json_text(*json, "last_check_at");
    state.last_result = json_text(*json, "last_result");
    state.skipped_version = json_text(*json, "skipped_version");
    state.source = json_text(*json, "source");
  } catch (const std::exception&) {
    // A fresh object, so fields assigned before the exception are not returned.
    return UpdateState{};
  }
  return state;
}

void UpdateState::save(const std::filesystem::path& path) const {
  Json json = Json::object();
  json["last_check_at"] = to_json(last_check_at);
  json["last_result"] = to_json(last_result);
  json["skipped_version"] = to_json(skipped_version);
  json["source"] = to_json(source);
  std::filesystem::create_directories(path.parent_path());
  fs::write_file_atomic(path, dump_json(json));
  // Replaces the whole mode, so group and others end up with no access.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

UpdateCheck check_for_update(const QString& current_version, const QString& platform) {
  UpdateCheck check;
  check.current = current_version;
  check.platform = platform.isEmpty() ? current_platform() : platform;
  // Trimmed and lowered first, so " TRUE " disables the check too; an unset variable gives an
  // empty text and does not.
  const QString disabled = qEnvironmentVariable("CORVALEN_UPDATE_DISABLE").trimmed().toLower();
  if (disabled == QLatin1String("yes") || disabled == QLatin1String("true") || disabled == QLatin1String("1") ||
      disabled == QLatin1String("on")) {
    check.errors = {UPDATES_DISABLED};
    return check;
  }
  check.errors = {UPDATES_NOT_CONFIGURED};
  return check;
}

QString current_platform() { return QStringLiteral("linux-x86_64"); }

QString now_iso() {
  // A plain local time would be printed without its offset; converting to a fixed offset makes Qt
  // append it, as in +02:00.
  return QDateTime::currentDateTime()
      .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
      .toString(Qt::ISODate);
}

void confirm_updater(const UpdaterPlan&) {}

}  // namespace corvalen::ui

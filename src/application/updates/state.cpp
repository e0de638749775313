/*
 * Keeps the update memory as one JSON object of four texts. load reads it back and falls to empty
 * fields when reading or parsing fails, save replaces the file whole, and now_iso gives a time
 * text.
 */
#include "application/updates/state.h"

#include "util/fs.h"
#include "util/json.h"

#include <QDateTime>

namespace corvalen::updates {
namespace {

// The order must follow the fields of UpdateState, because load fills the struct by position.
constexpr const char* KEYS[] = {"last_check_at", "last_result", "skipped_version", "source"};

QString stored_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return json_text_form(*it);
}

}  // namespace

UpdateState UpdateState::load(const std::filesystem::path& path) {
  try {
    const auto json = try_parse_json(fs::read_file(path));
    if (!json || !json->is_object()) return {};
    return {stored_text(*json, KEYS[0]), stored_text(*json, KEYS[1]), stored_text(*json, KEYS[2]),
            stored_text(*json, KEYS[3])};
  } catch (const std::exception&) {
    return {};
  }
}

std::filesystem::path UpdateState::save(const std::filesystem::path& path) const {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  Json json = Json::object();
  json[KEYS[0]] = to_json(last_check_at);
  json[KEYS[1]] = to_json(last_result);
  json[KEYS[2]] = to_json(skipped_version);
  json[KEYS[3]] = to_json(source);
  fs::write_file_atomic(path, dump_json(json) + "\n", ".tmp", 0600);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

QString now_iso() {
  const QDateTime now = QDateTime::currentDateTime();
  const int offset = now.offsetFromUtc();
  // The sign is dropped here and written separately, or an offset under an hour would lose it:
  // -1800 seconds give 30 minutes and the text -00:30, while -19800 give -05:30.
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
         QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace corvalen::updates

#include "providers/platform/account_files.h"

#include "util/errors.h"
#include "util/fs.h"

#include <cerrno>
#include <unistd.h>

namespace corvalen::providers::platform::account_files {

std::optional<Json> read(const std::filesystem::path& path, Logger& log, const char* damaged_format) {
  const std::optional<std::string> bytes = fs::read_file_if_exists(path);
  if (!bytes) return std::nullopt;
  QString reason;
  std::optional<Json> doc = try_parse_json(*bytes, &reason);
  if (!doc) log.warning(damaged_format, fs::from_path(path), reason);
  return doc;
}

void write(const std::filesystem::path& path, const Json& document) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) fs::ensure_private_dir(parent);
  fs::write_private_file_atomic(path, dump_json(document, {.indent = 2, .ensure_ascii = false}));
}

bool remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw_fs_error("unlink", path.string(), errno);
}

QString stored_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? QString() : json_text_form(*it);
}

}  // namespace corvalen::providers::platform::account_files

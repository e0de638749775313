/*
 * Builds the device contents that the migration tests start from and reads them back in a form
 * that can be compared. MigrationVolume creates the folders, writes JSON made by its static
 * builders and resolves a layout from what is on disk at that moment. While it lives, the
 * migration clock is fixed; its destructor restores the clock and clears the step hook.
 */
#pragma once
// A device volume for migration tests: a mounted temporary folder with a music folder, helpers
// to lay down older data folders, a fixed migration clock and a fingerprint of a whole tree.
#include "application/device/device_layout_migrate.h"
#include "devices/layout_test_support.h"
#include "util/hash.h"

#include <QTimeZone>
#include <map>
#include <string>

namespace corvalen::test {

inline std::string dump1(const Json& j) { return dump_json(j, {1, false, "\n"}); }

// The handle the migration writes a layout's volume through.
inline fs::Beneath volume_io(const devices::DeviceLayout& layout) {
  return fs::Beneath(fs::to_path(layout.volume_root));
}

// Every entry below `root` (links not followed): relative path -> kind and content digest.
inline std::map<std::string, std::string> tree_state(const stdfs::path& root) {
  // Equal maps mean the same names, link targets and file contents. Times and permissions are not
  // recorded, so rewriting a file with the same bytes goes unnoticed.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Errors go to ec and end the walk, so a missing root gives an empty map instead of an
  // exception.
  for (stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    auto st = it->symlink_status();
    if (st.type() == stdfs::file_type::symlink)
      out[rel] = "link:" + stdfs::read_symlink(it->path()).string();
    else if (st.type() == stdfs::file_type::directory)
      out[rel] = "dir";
    else
      out[rel] = "file:" + hash::sha256_file(it->path());
  }
  return out;
}

class MigrationVolume {
 public:
  MigrationVolume() {
    vol = tree.volume("vol");
    music = DeviceTree::dir(vol / "Music");
    // Setting the clock returns the one it replaces, which the destructor needs. This instant
    // yields the stamp 20261217-172652.
    prev_clock = application::detail::set_migrate_clock(
        [] { return QDateTime(QDate(2026, 12, 17), QTime(17, 26, 52), QTimeZone(8 * 3600)); });
  }
  ~MigrationVolume() {
    application::detail::set_migrate_clock(prev_clock);
    // Cleared here too, so a test that ends early leaves no hook behind with references to its
    // locals.
    application::detail::set_migrate_step_hook({});
  }

  devices::DiscoveredDevice device() const {
    devices::DiscoveredDevice d;
    d.mount_path = DeviceTree::q(vol);
    d.label = "SWIM";
    d.total_bytes = 1000;
    d.music_dir = "Music";
    return d;
  }
  // Resolved anew on each call, so a call after a migration sees the new record.
  devices::DeviceLayout layout() const { return devices::resolve_layout(device()); }

  stdfs::path canonical() const { return vol / ".corvalen"; }
  stdfs::path legacy() const { return vol / "corvalen"; }
  stdfs::path music_legacy() const { return music / "corvalen"; }

  static void put(const stdfs::path& p, const std::string& bytes) { DeviceTree::write(p, bytes); }
  static void put_json(const stdfs::path& p, const Json& j) { put(p, dump1(j)); }
  static Json backup(const char* id, const char* updated, Json tracks, const char* cover = "") {
    Json b = Json::object();
    b["id"] = id;
    b["name"] = std::string("歌单 ") + id;
    b["updated_at"] = updated;
    b["tracks"] = std::move(tracks);
    // An empty cover leaves the key out altogether; the pointer itself must not be null.
    if (*cover) b["cover"] = cover;
    b["schema"] = 1;
    return b;
  }
  static Json track(const char* name, const char* sha, const char* status = nullptr) {
    Json t = Json::object();
    t["device_name"] = name;
    t["title"] = name;
    t["artist"] = "";
    t["sha256"] = sha;
    // Here null means no key, while an empty string would be written as a status.
    if (status) t["status"] = status;
    return t;
  }
  static Json manifest(std::initializer_list<std::pair<const char*, const char*>> files) {
    Json f = Json::object();
    for (const auto& [name, sha] : files) {
      Json e = Json::object();
      e["sha256"] = sha;
      // Matches three-byte contents such as "aaa"; the digests passed in are plain labels, not
      // real hashes.
      e["size"] = 3;
      e["source_path"] = std::string("/src/") + name;
      f[name] = e;
    }
    Json m = Json::object();
    m["version"] = 1;
    m["files"] = f;
    return m;
  }

  DeviceTree tree;
  stdfs::path vol, music;

 private:
  application::detail::Clock prev_clock;
};

}  // namespace corvalen::test

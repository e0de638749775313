#pragma once
// Containment of paths in a root that is resolved once: the many checks of one run (every device
// name of a sync, say) cost one lstat per component below the root instead of a full resolution
// of both paths each time.
#include <filesystem>
#include <optional>

namespace corvalen::fs {

namespace stdfs = std::filesystem;

// `p` lexically normal, without a trailing separator.
stdfs::path normal_path(const stdfs::path& p);
// `p` below `base`, both compared as written, as the relative rest ("" for `base` itself); absent
// when `p` does not start with `base` or climbs with "..".
std::optional<stdfs::path> path_below(const stdfs::path& base, const stdfs::path& p);

// A root resolved once (every link in its own path followed). A path lies inside when it is
// written below the root (as given or as resolved) and nothing on its way below the root is a
// link. Only a path with a link on its way, with "..", or written elsewhere, is resolved in full
// and compared with the resolved root: the same answers as resolving both paths every time. The
// root is not resolved again: a root that moves meanwhile is the business of the handle that
// works below it (Beneath, and the device handle's identity check).
class ResolvedRoot {
 public:
  explicit ResolvedRoot(const stdfs::path& root);
  // The root as given.
  const stdfs::path& path() const { return root_; }
  // Absolute, links resolved as far as the root exists; empty when it could not be resolved, and
  // then nothing is inside.
  const stdfs::path& resolved() const { return resolved_; }
  // True when `target`, with every existing link resolved, lies inside the root.
  bool contains(const stdfs::path& target) const;

 private:
  bool resolved_within(const stdfs::path& target) const;

  stdfs::path root_;
  stdfs::path written_;  // the root lexically normal; empty when it holds ".." (never compared)
  stdfs::path resolved_;
};

}  // namespace corvalen::fs

/*
 * Decides whether a path lies inside a root by comparing names first and asking the file system
 * only where names do not settle it. The constructor prepares two forms of the root; contains
 * tries the resolved one, then the written one, and leaves the doubtful cases to resolved_within.
 */
#include "util/resolved_root.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace corvalen::fs {

stdfs::path normal_path(const stdfs::path& p) {
  // Normalising "/a/b/" keeps an empty last component, which the loop removes; "/" has no relative
  // part and stays whole.
  stdfs::path n = p.lexically_normal();
  while (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

std::optional<stdfs::path> path_below(const stdfs::path& base, const stdfs::path& p) {
  auto b = base.begin(), be = base.end();
  auto q = p.begin(), qe = p.end();
  // Whole components are compared, so "/a/b" is no prefix of "/a/bc".
  for (; b != be; ++b, ++q) {
    if (b->empty()) continue;
    if (q == qe || *b != *q) return std::nullopt;
  }
  stdfs::path rest;
  for (; q != qe; ++q) {
    if (q->empty() || *q == ".") continue;
    if (*q == "..") return std::nullopt;
    rest /= *q;
  }
  return rest;
}

namespace {

bool has_dot_dot(const stdfs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const stdfs::path& part) { return part == ".."; });
}

}  // namespace

ResolvedRoot::ResolvedRoot(const stdfs::path& root) : root_(root), written_(normal_path(root)) {
  if (has_dot_dot(written_)) written_.clear();
  std::error_code ec;
  resolved_ = stdfs::weakly_canonical(stdfs::absolute(root, ec), ec);
  if (ec) resolved_.clear();
  resolved_ = normal_path(resolved_);
}

bool ResolvedRoot::resolved_within(const stdfs::path& target) const {
  std::error_code ec;
  const stdfs::path t = stdfs::weakly_canonical(stdfs::absolute(target, ec), ec);
  return !ec && path_below(resolved_, normal_path(t)).has_value();
}

bool ResolvedRoot::contains(const stdfs::path& target) const {
  // path_below takes an empty base as a prefix, so an unresolved root has to be refused before
  // comparing.
  if (resolved_.empty()) return false;
  // ".." after a link climbs from where the link leads, which no lexical form knows.
  if (has_dot_dot(target)) return resolved_within(target);
  const stdfs::path t = normal_path(target);
  stdfs::path base = resolved_;
  std::optional<stdfs::path> rest = path_below(resolved_, t);
  if (!rest && !written_.empty()) {
    base = written_;
    rest = path_below(written_, t);
  }
  // Written elsewhere: another spelling of the root, or outside.
  if (!rest) return resolved_within(target);
  stdfs::path walked = base;
  for (const stdfs::path& part : *rest) {
    walked /= part;
    struct stat st {};
    // lstat reports a link itself, where stat would follow it and hide it from the test below.
    if (::lstat(walked.c_str(), &st) != 0) {
      // Nothing below an absent component can be a link.
      if (errno == ENOENT || errno == ENOTDIR) return true;
      return resolved_within(target);
    }
    // A link may still lead back inside the root, so it calls for full resolution and not for a
    // refusal.
    if (S_ISLNK(st.st_mode)) return resolved_within(target);
  }
  return true;
}

}  // namespace corvalen::fs

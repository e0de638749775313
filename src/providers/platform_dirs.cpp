/*
 * Matches folder names against a fixed token table and walks down from a music root to collect the
 * topmost folders that match. find_platform_dirs tests the root's own name first and otherwise
 * hands over to walk, which lists one level at a time through list_folders and asks
 * platform_of_dir about the names found. A match ends its branch, so no result path lies inside
 * another. The token table and the name pattern are built on first use and only read afterwards.
 */
#include "providers/platform_dirs.h"

#include "providers/local.h"
#include "util/fs.h"
#include "util/text.h"

#include <QRegularExpression>
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace corvalen::providers {

namespace {

struct Entry {
  QString name;
  QString path;
  QString key;  // case-folded full path
};

bool is_dir_following_links(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// The folders among a folder's entries (links to folders included, "." and ".." and names that
// are not UTF-8 left out);
// false when the folder cannot be listed. Entries whose kind cannot be told are left out.
bool list_folders(const QString& dir, std::vector<Entry>& out) {
  std::string native = text::to_utf8(dir);
  DIR* d = ::opendir(native.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    // A name that is not UTF-8 cannot be reached again through its text; the folder scan
    // reports it when it meets it.
    if (n == "." || n == ".." || !text::is_valid_utf8(n)) continue;
    bool is_dir = e->d_type == DT_DIR;
    // A link's own kind says nothing of its target, and some file systems report DT_UNKNOWN, so
    // these two cases cost a stat; a dangling link then counts as no folder.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) is_dir = is_dir_following_links(native + "/" + std::string(n));
    if (!is_dir) continue;
    QString name = text::from_utf8(n);
    QString path = fs::join(dir, name);
    out.push_back({name, path, text::casefold(path)});
  }
  ::closedir(d);
  return true;
}

// Depth 1 is the root's direct children. With max_depth 3, root/a/b/qqmusic is found, but the
// entries of root/a/b/c are not listed. The bound also ends a descent through a link that leads
// back to a parent.
void walk(const QString& dir, int depth, int max_depth, QStringList& result) {
  if (depth > max_depth) return;
  std::vector<Entry> folders;
  if (!list_folders(dir, folders)) return;
  // Names that differ only in case share a key; the unfolded paths then decide, so the order does
  // not depend on readdir.
  std::sort(folders.begin(), folders.end(), [](const Entry& a, const Entry& b) {
    int c = text::compare_code_points(a.key, b.key);
    return c != 0 ? c < 0 : text::code_point_less(a.path, b.path);
  });
  for (const Entry& e : folders) {
    if (platform_of_dir(e.name)) {
      result.push_back(e.path);
    } else if (depth < max_depth) {
      walk(e.path, depth + 1, max_depth, result);
    }
  }
}

QString last_component(const QString& path) {
  qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? path : path.mid(slash + 1);
}

}  // namespace

const std::vector<std::pair<QString, QStringList>>& platform_dir_tokens() {
  static const std::vector<std::pair<QString, QStringList>> table = {
      {QStringLiteral("网易云音乐"),
       {QStringLiteral("网易云音乐"), QStringLiteral("网易云"), QStringLiteral("cloudmusic"),
        QStringLiteral("netease")}},
      {QStringLiteral("QQ音乐"),
       {QStringLiteral("qq音乐"), QStringLiteral("qqmusic"), QStringLiteral("vipsongsdownload")}},
      {QStringLiteral("酷狗音乐"),
       {QStringLiteral("酷狗音乐"), QStringLiteral("酷狗"), QStringLiteral("kugou"), QStringLiteral("kgmusic")}},
      {QStringLiteral("酷我音乐"),
       {QStringLiteral("酷我音乐"), QStringLiteral("酷我"), QStringLiteral("kuwo"), QStringLiteral("kwmusic")}},
      {QStringLiteral("咪咕音乐"),
       {QStringLiteral("咪咕音乐"), QStringLiteral("咪咕"), QStringLiteral("migu"), QStringLiteral("migumusic")}},
      {QStringLiteral("虾米音乐"), {QStringLiteral("虾米音乐"), QStringLiteral("虾米"), QStringLiteral("xiami")}},
      {QStringLiteral("百度/千千音乐"),
       {QStringLiteral("百度音乐"), QStringLiteral("千千音乐"), QStringLiteral("qianqian"),
        QStringLiteral("baidumusic")}},
      {QStringLiteral("Spotify"), {QStringLiteral("spotify")}},
  };
  return table;
}

QString normalize_dir_name(const QString& name) {
  // White space is the program's one set, not the expression engine's "\\s".
  static const QRegularExpression re(QLatin1Char('[') + text::white_ranges() + QStringLiteral("_\\-]+"),
                                     QRegularExpression::UseUnicodePropertiesOption);
  QString s = name;
  s.remove(re);
  return text::casefold(s);
}

std::optional<QString> platform_of_dir(const QString& name) {
  QString n = normalize_dir_name(name);
  // A name such as "_-_" normalises to nothing.
  if (n.isEmpty()) return std::nullopt;
  for (const auto& [display, tokens] : platform_dir_tokens()) {
    for (const QString& t : tokens) {
      // "QQ_Music-Downloads" becomes "qqmusicdownloads" and contains "qqmusic". A token with a
      // capital or a hyphen could not match here, because the name has lost both.
      if (n.contains(t)) return display;
    }
  }
  return std::nullopt;
}

QStringList find_platform_dirs(const QString& root, int max_depth) {
  QString r = detail::normalize_root(root);
  // A root that is itself a platform folder is the sole result, and max_depth plays no part.
  if (platform_of_dir(last_component(r))) return {r};
  QStringList result;
  walk(r, 1, max_depth, result);
  return result;
}

}  // namespace corvalen::providers

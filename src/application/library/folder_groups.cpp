/*
 * Builds the outline in two passes: rows are counted into one bucket per distinct root text, then
 * the buckets are sorted and turned into nodes. Within a bucket the key is the first-level folder
 * name, and the empty key stands for tracks directly in the root. Keys come from a quick prefix
 * test, with a comparison by path components as the fallback. The signature function flattens the
 * finished groups for comparison.
 */
#include "application/library/folder_groups.h"

#include "util/text.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <optional>

namespace corvalen::application {

namespace {

// The root text without trailing separators, its separator and its prefix (base + separator).
struct RootForm {
  QString base;
  QChar sep;
  QString prefix;
};

// "/music/" gives base "/music" and prefix "/music/"; the root "/" gives an empty base and prefix
// "/", so joining "Jazz" yields "/Jazz" without a doubled separator. Backslash is the separator
// only when the root contains one and no "/".
RootForm root_form(const QString& root) {
  RootForm f;
  f.base = root;
  while (!f.base.isEmpty() && (f.base.endsWith(QLatin1Char('/')) || f.base.endsWith(QLatin1Char('\\')))) f.base.chop(1);
  f.sep = root.contains(QLatin1Char('\\')) && !root.contains(QLatin1Char('/')) ? QLatin1Char('\\') : QLatin1Char('/');
  f.prefix = f.base + f.sep;
  return f;
}

// Components of a path on this system: "/" separates, empty and "." components are ignored,
// and names compare as they are (two folders differing in case are two folders).
QStringList components(const QString& path) {
  // "/a//./b" gives "a" and "b". A ".." component is kept as a plain name, not resolved.
  QStringList out;
  for (const QString& c : path.split(QLatin1Char('/'))) {
    if (c.isEmpty() || c == QStringLiteral(".")) continue;
    out.push_back(c);
  }
  return out;
}

// Names that differ only in case compare equal here, so the callers use a stable sort to keep
// their order of first occurrence.
bool folded_less(const QString& a, const QString& b) {
  return text::compare_code_points(text::casefold(a), text::casefold(b)) < 0;
}

struct Bucket {
  QString root;
  RootForm form;
  QStringList keys;  // in order of first occurrence
  QHash<QString, int64_t> counts;
};

}  // namespace

// Each counted row adds to exactly one key of one bucket, so the sum counts no row twice.
int64_t RootGroup::count() const {
  int64_t n = 0;
  for (const auto& node : nodes) n += node.count;
  return n;
}

namespace detail {

std::optional<QString> relative_posix(const QString& track_path, const QString& root_path) {
  bool track_abs = track_path.startsWith(QLatin1Char('/'));
  bool root_abs = root_path.startsWith(QLatin1Char('/'));
  // The leading "/" is lost when splitting, so without this test "music/a.mp3" would pass as lying
  // below "/music".
  if (track_abs != root_abs) return std::nullopt;
  QStringList t = components(track_path), r = components(root_path);
  if (t.size() < r.size()) return std::nullopt;
  for (qsizetype i = 0; i < r.size(); ++i)
    if (t[i] != r[i]) return std::nullopt;
  if (t.size() == r.size()) return QStringLiteral(".");
  return t.mid(r.size()).join(QLatin1Char('/'));
}

std::optional<QString> first_level(const QString& root_path, const QString& track_path) {
  if (track_path.isEmpty()) return std::nullopt;
  std::optional<QString> rel = relative_posix(track_path, root_path);
  if (!rel) return std::nullopt;
  qsizetype slash = rel->indexOf(QLatin1Char('/'));
  // No slash means a file directly in the root, or the "." of a path equal to the root; both get
  // the empty key.
  if (slash < 0) return QString();
  return rel->left(slash);
}

QString join(const QString& root_path, const QString& child) {
  RootForm f = root_form(root_path);
  return f.base + f.sep + child;
}

}  // namespace detail

std::vector<RootGroup> build_folder_groups(const RootMap& roots, const std::vector<GroupRow>& rows) {
  std::vector<Bucket> buckets;
  QHash<QString, size_t> bucket_of_root;
  QHash<int64_t, size_t> bucket_of_source;
  // Sources with the same root text share a bucket and so one group. The text is compared as
  // written: "/music" and "/music/" stay two groups.
  for (const auto& [id, root] : roots) {
    auto it = bucket_of_root.find(root);
    if (it == bucket_of_root.end()) {
      it = bucket_of_root.insert(root, buckets.size());
      buckets.push_back({root, root_form(root), {}, {}});
    }
    bucket_of_source.insert(id, it.value());
  }

  for (const GroupRow& row : rows) {
    if (!row.source_id.isValid() || row.source_id.isNull()) continue;
    bool ok = false;
    qlonglong sid = row.source_id.toLongLong(&ok);
    if (!ok) continue;
    QString path = row.path.isValid() && !row.path.isNull() ? row.path.toString() : QString();
    auto b = bucket_of_source.constFind(sid);
    if (b == bucket_of_source.constEnd()) continue;
    Bucket& bucket = buckets[b.value()];
    std::optional<QString> key;
    // The prefix ends in the separator, so "/music2/a.mp3" does not match root "/music".
    // "/music/Jazz/a.flac" leaves "Jazz/a.flac" and the key "Jazz". A root written "/music/."
    // fails this test for the same track and is resolved by the fallback.
    if (!path.isEmpty() && path.startsWith(bucket.form.prefix)) {
      QString rest = path.mid(bucket.form.prefix.size());
      qsizetype sep = rest.indexOf(bucket.form.sep);
      key = sep < 0 ? QString() : rest.left(sep);
    } else {
      key = detail::first_level(bucket.root, path);
    }
    if (!key) continue;
    // Must come before the increment, because operator[] inserts the key and the name would then
    // never reach the ordered list.
    if (!bucket.counts.contains(*key)) bucket.keys.push_back(*key);
    bucket.counts[*key] += 1;
  }

  // Indices are sorted instead of the buckets; roots that compare equal keep the caller's order.
  std::vector<size_t> order(buckets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return folded_less(buckets[a].root, buckets[b].root); });

  std::vector<RootGroup> groups;
  for (size_t i : order) {
    const Bucket& bucket = buckets[i];
    RootGroup g;
    g.root_path = bucket.root;
    // The root's own node comes first and is left out at 0; a root without tracks still yields a
    // group, with no nodes.
    int64_t direct = bucket.counts.value(QString(), 0);
    if (direct > 0) g.nodes.push_back({bucket.root, ROOT_DIR_LABEL, KIND_EXACT, direct});
    QStringList keys;
    for (const QString& k : bucket.keys)
      if (!k.isEmpty()) keys.push_back(k);
    std::stable_sort(keys.begin(), keys.end(), folded_less);
    for (const QString& k : keys)
      g.nodes.push_back({detail::join(bucket.root, k), k, KIND_SUB, bucket.counts.value(k)});
    groups.push_back(std::move(g));
  }
  return groups;
}

GroupsSignature groups_signature(const std::vector<RootGroup>& groups) {
  GroupsSignature sig;
  for (const RootGroup& g : groups) {
    std::vector<NodeSignature> nodes;
    for (const FolderNode& n : g.nodes) nodes.push_back({n.path, n.kind, n.label, n.count});
    sig.emplace_back(g.root_path, std::move(nodes));
  }
  return sig;
}

}  // namespace corvalen::application

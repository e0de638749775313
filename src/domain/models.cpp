/*
 * Converts preview actions to and from their stored text, selects and totals the items of a sync
 * plan, and hashes tracks and device files. Parsing and counting both rest on to_text, so the
 * stored spelling is set in one place. The selections return pointers into the plan's own item
 * vector: they hold only while the plan lives and its vector is not resized or reordered.
 */
#include "domain/models.h"

#include "domain/display.h"
#include "util/repr.h"

#include <QHash>
#include <algorithm>
#include <stdexcept>

namespace corvalen::domain {

QString to_text(PreviewAction a) {
  switch (a) {
    case PreviewAction::ADD: return QStringLiteral("add");
    case PreviewAction::UPDATE: return QStringLiteral("update");
    case PreviewAction::SKIP: return QStringLiteral("skip");
    case PreviewAction::OVER_CAPACITY: return QStringLiteral("over_capacity");
    case PreviewAction::UNAVAILABLE: return QStringLiteral("unavailable");
    case PreviewAction::CONFLICT: return QStringLiteral("conflict");
    case PreviewAction::DELETE: return QStringLiteral("delete");
    case PreviewAction::FAILED: return QStringLiteral("failed");
  }
  // Reached only by a value outside the enumeration.
  return {};
}

// preview_action_from_text searches this list, so an action missing here could be written by
// to_text but not read back.
const std::vector<PreviewAction>& all_preview_actions() {
  static const std::vector<PreviewAction> all = {
      PreviewAction::ADD,         PreviewAction::UPDATE,   PreviewAction::SKIP,   PreviewAction::OVER_CAPACITY,
      PreviewAction::UNAVAILABLE, PreviewAction::CONFLICT, PreviewAction::DELETE, PreviewAction::FAILED};
  return all;
}

PreviewAction preview_action_from_text(const QString& text) {
  for (PreviewAction a : all_preview_actions())
    if (to_text(a) == text) return a;
  throw std::invalid_argument((repr(text) + QStringLiteral(" is not a valid PreviewAction")).toStdString());
}

QString Track::display_artist() const {
  QStringList names = artists.isEmpty() ? QStringList{artist} : artists;
  return domain::display_artist(names, album_artist);
}

std::vector<PreviewItem*> SyncPlan::transfer_items() {
  std::vector<PreviewItem*> out;
  for (auto& i : items)
    if (i.action == PreviewAction::ADD || i.action == PreviewAction::UPDATE) out.push_back(&i);
  return out;
}

std::vector<const PreviewItem*> SyncPlan::transfer_items() const {
  std::vector<const PreviewItem*> out;
  for (auto& i : items)
    if (i.action == PreviewAction::ADD || i.action == PreviewAction::UPDATE) out.push_back(&i);
  return out;
}

std::vector<PreviewItem*> SyncPlan::deletions() {
  std::vector<PreviewItem*> out;
  for (auto& i : items)
    if (i.action == PreviewAction::DELETE) out.push_back(&i);
  return out;
}

std::vector<const PreviewItem*> SyncPlan::deletions() const {
  std::vector<const PreviewItem*> out;
  for (auto& i : items)
    if (i.action == PreviewAction::DELETE) out.push_back(&i);
  return out;
}

// Counts additions and updates only. Items of 10 and 20 bytes to transfer beside a deletion of 50
// give 30.
int64_t SyncPlan::pending_bytes() const {
  int64_t total = 0;
  for (const PreviewItem* i : transfer_items()) total += i->bytes;
  return total;
}

std::vector<std::pair<QString, int>> SyncPlan::counts() const {
  std::vector<std::pair<QString, int>> out;
  for (const auto& i : items) {
    QString key = to_text(i.action);
    // A linear search keeps the keys in order of first occurrence: add, delete, add gives (add,
    // 2), (delete, 1).
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (it == out.end())
      out.emplace_back(key, 1);
    else
      ++it->second;
  }
  return out;
}

// The stamp and the drive are left out although equality compares them. Equal tracks still hash
// alike; tracks that differ only there collide and are told apart by equality. Hashing has_value
// separates an absent year from a stored -1.
size_t qHash(const Track& t, size_t seed) {
  return ::qHashMulti(seed, t.path, t.size, t.sha256, t.title, t.artist, t.album, t.track_number, t.year.value_or(-1),
                      t.year.has_value(), t.ext, t.duration_ms, t.artists, t.album_artist, t.mtime, t.origin);
}

size_t qHash(const DeviceFile& f, size_t seed) {
  return ::qHashMulti(seed, f.device_name, f.sha256, f.size, f.source_path, f.origin);
}

}  // namespace corvalen::domain

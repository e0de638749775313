/*
 * Provides the engine's logger and the working parts of ParkedMap, which pairs a list that holds
 * the entries in order with a hash from key to list position. Lookups use the hash and iteration
 * uses the list, so a key added or removed must reach both.
 */
#include "application/scenes/visibility.h"

#include "base/logging_setup.h"

namespace corvalen::application {

Logger& visibility_log() {
  static Logger& log = get_log("application.visibility");
  return log;
}

ParkedMap::ParkedMap(std::initializer_list<value_type> items) {
  for (const auto& [key, entry] : items) insert_or_assign(key, entry);
}

// A copied index would still point into the other map's list, so the copy builds its own.
ParkedMap::ParkedMap(const ParkedMap& other) : items_(other.items_) { reindex(); }

ParkedMap& ParkedMap::operator=(const ParkedMap& other) {
  if (this != &other) {
    items_ = other.items_;
    reindex();
  }
  return *this;
}

void ParkedMap::reindex() {
  index_.clear();
  index_.reserve(static_cast<qsizetype>(items_.size()));
  for (auto it = items_.begin(); it != items_.end(); ++it) index_.insert(it->first, it);
}

const ParkedEntry* ParkedMap::find(const QString& key) const {
  auto it = index_.constFind(key);
  return it == index_.constEnd() ? nullptr : &it.value()->second;
}

ParkedEntry* ParkedMap::find(const QString& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it.value()->second;
}

void ParkedMap::insert_or_assign(const QString& key, ParkedEntry entry) {
  if (ParkedEntry* present = find(key)) {
    *present = std::move(entry);
    return;
  }
  items_.emplace_back(key, std::move(entry));
  index_.insert(key, std::prev(items_.end()));
}

bool ParkedMap::erase(const QString& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // The node goes first, while `it` still holds its position. The index entry is then removed by
  // iterator, not by `key`, which may refer to the erased node's string.
  items_.erase(it.value());
  index_.erase(it);
  return true;
}

void ParkedMap::clear() {
  items_.clear();
  index_.clear();
}

QStringList ParkedMap::keys() const {
  QStringList out;
  out.reserve(static_cast<qsizetype>(items_.size()));
  for (const auto& item : items_) out << item.first;
  return out;
}

}  // namespace corvalen::application

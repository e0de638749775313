#pragma once
// What counts as audio on a device, and the parked files under the same rule. Both listings
// walk the device lazily, in one fixed order, so two listings of one device always agree.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace corvalen::application {

// Folder names never entered, compared exactly (letter case included).
extern const std::set<QString> SKIP_DIR_NAMES;

// One listed file: the path relative to the walked root with "/" separators, and its full path.
using DeviceFileEntry = std::pair<QString, QString>;

// A lazy listing: the tree is read only as far as the caller advances. Folders that cannot be
// listed are passed over with their subtree, and named in unlisted(); a missing root gives
// nothing, and a folder gone since its parent was listed is no unlisted one.
class DeviceFileWalk {
 public:
  enum class Kind { AUDIO, PARKED };
  DeviceFileWalk(const std::filesystem::path& root, Kind kind);
  ~DeviceFileWalk();
  DeviceFileWalk(DeviceFileWalk&&) noexcept;
  DeviceFileWalk& operator=(DeviceFileWalk&&) noexcept;

  // The next file, or absent at the end.
  std::optional<DeviceFileEntry> next();
  // The folders passed over so far because they could not be listed (denied, a read error), by
  // their paths relative to the root with "/" separators ("" for the root), in walk order.
  const QStringList& unlisted() const;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = DeviceFileEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const DeviceFileEntry*;
    using reference = const DeviceFileEntry&;
    iterator() = default;
    explicit iterator(DeviceFileWalk* walk) : walk_(walk) { advance(); }
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(const iterator& o) const { return done() == o.done(); }

   private:
    bool done() const { return !current_.has_value(); }
    void advance() { current_ = walk_ ? walk_->next() : std::nullopt; }
    DeviceFileWalk* walk_ = nullptr;
    std::optional<DeviceFileEntry> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The device's audio files: not hidden, outside hidden and skipped folders, with an extension
// of the audio list (letter case ignored).
DeviceFileWalk iter_audio_files(const std::filesystem::path& root);
DeviceFileWalk iter_audio_files(const QString& root);
// The parked files: names ending in exactly ".off", not hidden. The relative path keeps ".off".
// Only the text form for now: application/visibility_parked still declares a path form of its
// own (a list of OffFile) for the scene code.
DeviceFileWalk iter_off_files(const QString& root);

namespace detail {

// One entry of a folder listing. `is_dir` is false for anything that is neither a real folder
// nor a regular file, which the walk then passes over (symbolic links are never followed).
struct DirEntry {
  std::filesystem::path name;
  bool is_dir = false;
  bool is_file = false;
};
// Lists one folder; throws std::filesystem::filesystem_error when it cannot be read.
using ListDirFn = std::function<std::vector<DirEntry>(const std::filesystem::path&)>;
std::vector<DirEntry> list_dir(const std::filesystem::path& dir);
// Replaces the folder lister and returns the previous one (tests count and fail listings).
ListDirFn set_list_dir(ListDirFn fn);

bool is_audio_name(const QString& name);
bool is_parked_name(const QString& name);

}  // namespace detail

}  // namespace corvalen::application

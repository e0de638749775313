#pragma once
// What the library holds, for steps that decide by it whether a file elsewhere (on a device) may
// go or is someone's:
// - KeptSongs: whether this computer still keeps the very song a device record describes, for a
//   step that deletes a device's last copy of a song (the clean-up of parked copies);
// - LibraryFiles: whether a path a device backup names is a file of this library, and whether a
//   playlist of the library holds a track made from it (the sync's judgement of old backups).
// Both ask one connection for the object's life and keep their answers. Logs through
// "corvalen.application.library_files".
#include "domain/models.h"
#include "util/drive_identity.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace corvalen::storage {
class Connection;
}

namespace corvalen::application {

// Whether a path lies in the products folder of a music folder (".corvalen-postprocess"): such a
// file may be removed at any time and stands for no song of its own.
bool in_products_folder(const std::filesystem::path& path);

// The computer keeps a song when the library's track for it is readable now at its own path with
// the content the track's row gives (its stored digest trusted while the file keeps the stamp it
// was read with on the drive it was read from, else read again), and the copy is that track's
// content or the content of its product (its converted file or post-processing product, there
// now). A product alone, or a track row whose file is gone from the drive it was read from, keeps
// nothing; a file missing from a folder on another drive (the song's drive not attached) cannot
// tell.
class KeptSongs {
 public:
  // Keeps the path; the library is opened (read-only) at the first question.
  explicit KeptSongs(QString db_path);
  ~KeptSongs();
  KeptSongs(const KeptSongs&) = delete;
  KeptSongs& operator=(const KeptSongs&) = delete;

  // True when the computer keeps the song; false for a record without a size or a digest and for
  // a song whose every track is gone or holds other bytes; absent when it cannot be told now: the
  // library cannot be read (one WARNING), or a track of the song lies on a drive that is not
  // attached or cannot be read. Answers are kept per digest and source for the object's life.
  std::optional<bool> keeps(const domain::DeviceFile& record);

 private:
  // The answer, or absent (with one WARNING) when the library cannot be read.
  std::optional<bool> asked(const domain::DeviceFile& record);
  std::optional<bool> look_up(const domain::DeviceFile& record);

  QString db_path_;
  std::unique_ptr<storage::Connection> conn_;
  bool unreadable_ = false;
  QHash<QString, std::optional<bool>> answers_;
  // The drives at the songs' folders, asked once per folder for the object's life.
  mounts::SongDrives drives_;
};

// Whether a path that a device backup names is a file of this library: a track's file, the
// converted product of one, or a post-processing product in the products folder of a folder that
// holds tracks. Answers are kept, so that a backup of many entries in few folders asks little.
// And whether a playlist of the library holds a track made from a path: the track's file or its
// converted file, or a post-processing product in the products folder of a folder that holds such
// a track (a product is told by its folder alone, which keeps more than it need); read once when
// first asked.
class LibraryFiles {
 public:
  explicit LibraryFiles(const QString& db_path);
  ~LibraryFiles();
  LibraryFiles(const LibraryFiles&) = delete;
  LibraryFiles& operator=(const LibraryFiles&) = delete;

  std::function<bool(const QString&)> predicate() {
    return [this](const QString& path) { return holds(path); };
  }
  std::function<bool(const QString&)> in_playlist() {
    return [this](const QString& path) { return in_a_playlist(path); };
  }

 private:
  bool in_a_playlist(const QString& path);
  bool holds(const QString& path);

  QString db_path_;
  std::unique_ptr<storage::Connection> conn_{};
  QHash<QString, bool> folders_{};
  std::optional<QSet<QString>> playlist_files_{};
  bool playlists_unknown_ = false;
  QSet<QString> playlist_folders_{};
};

}  // namespace corvalen::application

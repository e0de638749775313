#pragma once
// Whether this computer still keeps the very song a device record describes, for a step that
// deletes a device's last copy of a song (the clean-up of parked copies). The record must state
// the copy's size and SHA-256; the song is kept when the library holds it now (a track of that
// content, or the track the copy was made from) and a file of that size and content is there on
// the computer. A track's stored digest is trusted while its file's stamp is the one it was read
// with; any other file is read again. Logs through "corvalen.application.kept_songs".
#include "domain/models.h"

#include <QHash>
#include <QString>
#include <memory>

namespace corvalen::storage {
class Connection;
}

namespace corvalen::application {

class KeptSongs {
 public:
  // Keeps the path; the library is opened (read-only) at the first question.
  explicit KeptSongs(QString db_path);
  ~KeptSongs();
  KeptSongs(const KeptSongs&) = delete;
  KeptSongs& operator=(const KeptSongs&) = delete;

  // False for a record without a size or a digest, for a song the library no longer holds, for a
  // file that is gone or holds other bytes, and whenever the library cannot be read (one WARNING).
  // Answers are kept per digest and source for the object's life.
  bool keeps(const domain::DeviceFile& record);

 private:
  bool look_up(const domain::DeviceFile& record);

  QString db_path_;
  std::unique_ptr<storage::Connection> conn_;
  bool unreadable_ = false;
  QHash<QString, bool> answers_;
};

}  // namespace corvalen::application

#pragma once
// Imports one public NetEase Cloud Music playlist or chart from a pasted share link or share
// text, without a login: the text is parsed here, the playlist is read through the NetEase API
// service (started on demand) and imported on a background thread, and `imported` carries the
// local playlist id.
#include <QDialog>
#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>

#include "application/import/playlist_share.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvalen::providers::platform {
class ApiService;
}

namespace corvalen::ui {

// The one way back from an import thread: it emits `done` and holds no other state. Lives on the
// interface thread; shared by the dialog and the thread, so a dialog destroyed mid-import leaves
// the thread a live object to report to (nobody listens any more).
class _Bridge : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void done(bool ok, const QString& message, qint64 playlist_id);
};

class ShareImportDialog : public QDialog {
  Q_OBJECT

 public:
  // `service` absent: the base address is used as it is, nothing is started.
  ShareImportDialog(const std::filesystem::path& db_path, const QString& base_url, QWidget* parent = nullptr,
                    std::shared_ptr<providers::platform::ApiService> service = nullptr);

  bool busy() const { return _busy; }
  QString status_text() const;
  void set_text(const QString& text);
  void on_import();

 Q_SIGNALS:
  void imported(qint64 playlist_id);

 private:
  void _begin_import(const application::playlist_share::ShareRef& ref);
  void _on_done(bool ok, const QString& message, qint64 playlist_id);

  std::filesystem::path _db_path;
  QString _base_url;
  std::shared_ptr<providers::platform::ApiService> _service;
  bool _busy = false;
  std::shared_ptr<_Bridge> _bridge;
  QLabel* _hint = nullptr;
  QLineEdit* _input = nullptr;
  QPushButton* _btn_import = nullptr;
  QPushButton* _btn_close = nullptr;
  QLabel* _status = nullptr;
};

}  // namespace corvalen::ui

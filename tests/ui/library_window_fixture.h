#pragma once
// A window on a library of the test's own: music folders below the temporary APPDATA, tracks
// written straight into the database before the window opens, and the library seams replaced
// for the test's life (timers recorded instead of armed, menus recorded instead of shown, web
// pages and the clock under the test's control).
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "support/log_capture.h"
#include "ui/main_window/library_seams.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <filesystem>
#include <functional>
#include <map>

namespace corvalen::test {

class LibraryWindowTest : public WindowTest {
 protected:
  using Timer = std::pair<int, std::function<void()>>;

  void SetUp() override {
    WindowTest::SetUp();
    conn_ = storage::connect(db());
    old_timer_ = ui::LibrarySeams::single_shot().set(
        [this](QObject*, int ms, std::function<void()> fn) { timers_.emplace_back(ms, std::move(fn)); });
    old_menu_ =
        ui::LibrarySeams::exec_menu().set([this](QMenu* menu, const QPoint&) { menus_.push_back(texts(menu)); });
    old_url_ = ui::LibrarySeams::open_url().set([this](const QString& url) {
      opened_.push_back(url);
      return open_answer_;
    });
    old_clock_ = MainWindowSeams::monotonic_clock().set([this] { return now_; });
  }
  void TearDown() override {
    WindowTest::TearDown();
    ui::LibrarySeams::single_shot().set(std::move(old_timer_));
    ui::LibrarySeams::exec_menu().set(std::move(old_menu_));
    ui::LibrarySeams::open_url().set(std::move(old_url_));
    MainWindowSeams::monotonic_clock().set(std::move(old_clock_));
  }

  std::filesystem::path db() const { return appdata_.data_dir() / "corvalen.db"; }
  // A music folder that exists (or not) below APPDATA; returns its stored id.
  int64_t music_folder(const QString& name, bool exists = true) {
    const QString root = QString::fromStdString((appdata_.root() / name.toStdString()).string());
    if (exists) QDir().mkpath(root);
    roots_[name] = root;
    return storage::LibraryRepo(*conn_).add_source(QStringLiteral("local"), root);
  }
  QString root(const QString& name) const { return roots_.at(name); }
  // n tracks of a music folder, in its sub-folder `folder` ("" directly in it); `make` can set
  // more fields per track.
  void tracks(int64_t source, const QString& folder_root, int n, const QString& folder = {},
              const std::function<void(int, domain::Track&)>& make = {}) {
    std::vector<domain::Track> out;
    for (int i = 0; i < n; ++i) {
      domain::Track t;
      const QString dir = folder.isEmpty() ? folder_root : folder_root + '/' + folder;
      t.path = dir + QStringLiteral("/t%1.mp3").arg(i, 4, 10, QLatin1Char('0'));
      t.size = 100;
      t.sha256 = QString::number(source) + QStringLiteral("-") + folder + QString::number(i);
      t.title = QStringLiteral("t%1").arg(i, 4, 10, QLatin1Char('0'));
      t.artist = QStringLiteral("a");
      t.ext = QStringLiteral(".mp3");
      t.duration_ms = 1000 + i;
      if (make) make(i, t);
      out.push_back(t);
    }
    storage::LibraryRepo(*conn_).upsert_tracks(source, out);
  }
  int64_t count(const char* sql) { return conn_->query_one(sql)->at(0).to_int(); }

  ui::MessageFeedback* status() { return A::feedback(window()); }
  QString message() { return status()->currentMessage(); }
  ui::LibraryTable* table() { return A::ui(window()).library_view; }
  // The texts of a menu's entries ("-" for a separator), then the menu is released.
  static QStringList texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
  }
  // Runs the recorded timers (also those they arm), in order.
  void fire_timers() {
    while (!timers_.empty()) {
      Timer t = std::move(timers_.front());
      timers_.erase(timers_.begin());
      t.second();
    }
  }

  LogCapture logs_{QStringLiteral("corvalen.ui")};
  std::unique_ptr<storage::Connection> conn_;
  std::map<QString, QString> roots_;
  std::vector<Timer> timers_;
  std::vector<QStringList> menus_;
  std::vector<QString> opened_;
  bool open_answer_ = true;
  double now_ = 1000.0;

 private:
  std::function<void(QObject*, int, std::function<void()>)> old_timer_;
  std::function<void(QMenu*, const QPoint&)> old_menu_;
  std::function<bool(const QString&)> old_url_;
  std::function<double()> old_clock_;
};

}  // namespace corvalen::test

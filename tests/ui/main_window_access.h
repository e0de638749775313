#pragma once
// The window tests' view of the main window's private state, and a fixture that builds a window
// on a temporary data folder with scripted dialogs, no devices and no automatic update checks.
#include "ui/main_window/main_window.h"

#include "support/ui/scripted_dialogs.h"
#include "ui/common/flash.h"
#include "ui/common/switch.h"
#include "support/seam_scope.h"
#include "support/temp_appdata.h"
#include "ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace corvalen::ui {

struct MainWindowAccess {
  static auto& ui(MainWindow& w) { return w.ui_; }
  static auto& shell(MainWindow& w) { return w.shell_; }
  static auto& tasks(MainWindow& w) { return w.tasks_; }
  static auto& library(MainWindow& w) { return w.library_; }
  static auto& devices(MainWindow& w) { return w.devices_; }
  static auto& scenes(MainWindow& w) { return w.scenes_; }
  static auto& platforms(MainWindow& w) { return w.platforms_; }
  static auto& updates(MainWindow& w) { return w.updates_; }
  static auto& playlists(MainWindow& w) { return w.playlists_; }
  static MessageFeedback* feedback(MainWindow& w) { return w.feedback(); }
  static void render_feedback_page(MainWindow& w) { w._render_feedback_page(); }
};

}  // namespace corvalen::ui

namespace corvalen::test {

using ui::DiscoveredDevice;
using ui::MainWindow;
using ui::MainWindowSeams;

// Discovery runs on a worker: these wait (with a bound) until its result is shown.
inline bool refresh_devices(MainWindow& w) {
  auto done = std::make_shared<bool>(false);
  w.refresh_devices([done] { *done = true; });
  return wait_until([done, &w] { return *done && ui::MainWindowAccess::devices(w).poll_worker == nullptr; });
}
inline bool discovery_settled(MainWindow& w) {
  return wait_until([&w] { return ui::MainWindowAccess::devices(w).poll_worker == nullptr; });
}
// The window's device jobs (the reads and small writes around device work), the summary reads
// and discovery have all answered.
inline bool device_jobs_settled(MainWindow& w) {
  return wait_until([&w] {
    const auto& d = ui::MainWindowAccess::devices(w);
    return d.job_workers.empty() && d.backup_workers.empty() && d.poll_worker == nullptr;
  });
}

// What the discovery stand-in finds. A poll of the window reads it on a worker while a test sets
// what the next discovery finds, so every access holds one lock; reads hand out copies.
class FoundDevices {
 public:
  FoundDevices& operator=(std::vector<DiscoveredDevice> found) {
    std::lock_guard lock(mutex_);
    found_ = std::move(found);
    return *this;
  }
  void push_back(DiscoveredDevice device) {
    std::lock_guard lock(mutex_);
    found_.push_back(std::move(device));
  }
  void clear() { *this = std::vector<DiscoveredDevice>{}; }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return found_.size();
  }
  DiscoveredDevice operator[](size_t i) const {
    std::lock_guard lock(mutex_);
    return found_.at(i);
  }
  std::vector<DiscoveredDevice> snapshot() const {
    std::lock_guard lock(mutex_);
    return found_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiscoveredDevice> found_;
};

class WindowTest : public ::testing::Test {
 protected:
  using A = ui::MainWindowAccess;
  void SetUp() override {
    ui_app();
    qputenv("CORVALEN_UPDATE_DISABLE", "1");
    old_discover_ = MainWindowSeams::discover().set([this](bool) { return devices_.snapshot(); });
  }
  void TearDown() override {
    window_.reset();
    MainWindowSeams::discover().set(std::move(old_discover_));
  }
  // The window once the discovery of its construction is shown.
  MainWindow& window() {
    if (!window_) {
      window_ = std::make_unique<MainWindow>(appdata_.data_dir() / "corvalen.db");
      EXPECT_TRUE(discovery_settled(*window_));
    }
    return *window_;
  }

  TempAppData appdata_;
  DialogsScope dialogs_;
  FoundDevices devices_;
  std::unique_ptr<MainWindow> window_;

 private:
  std::function<std::vector<DiscoveredDevice>(bool)> old_discover_;
};

}  // namespace corvalen::test

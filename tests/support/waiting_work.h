#pragma once
// Work on a thread of its own that may have to wait for a lock the test holds: the work gets a
// notice to hand to what waits (it is called when a wait has lasted long), and the test learns
// whether the work waited before it ended.
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace corvalen::test {

class WaitingWork {
 public:
  using Notice = std::function<void(const QString& line)>;

  explicit WaitingWork(std::function<void(const Notice& on_wait)> work)
      : thread_([this, work = std::move(work)] {
          std::exception_ptr error;
          try {
            work([this](const QString& line) {
              const std::lock_guard lock(m_);
              told_ << line;
              cv_.notify_all();
            });
          } catch (...) {
            error = std::current_exception();
          }
          const std::lock_guard lock(m_);
          error_ = error;
          ended_ = true;
          cv_.notify_all();
        }) {}
  ~WaitingWork() {
    if (thread_.joinable()) thread_.join();
  }
  WaitingWork(const WaitingWork&) = delete;
  WaitingWork& operator=(const WaitingWork&) = delete;

  // Waits, at most `bound`, until the work was told of a wait or has ended; whether it was told
  // while it had not ended.
  bool waits(std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return !told_.isEmpty() || ended_; });
    return !told_.isEmpty() && !ended_;
  }
  // Waits for the end of the work; rethrows what it threw. The lines it was told.
  QStringList finish() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return told_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  QStringList told_;
  bool ended_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace corvalen::test

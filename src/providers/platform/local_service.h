#pragma once
// The local platform service: makes one music platform's HTTP API available on the loopback
// interface. A manager decides, each time it is asked, between an address the caller prefers
// (reused when the right server answers there), the server it started earlier, and starting the
// shipped server anew on a free port (40000-48999, or the preferred loopback port when free).
//
// Every expected failure comes back as (false, a reason for the user); nothing is raised for
// them. ensure_running blocks for up to its deadline and is never called on the interface thread;
// stop() may be called from any thread at any time, also while ensure_running waits. Every
// manager stops its server at normal process exit, and no exit path of the command line leaves a
// server running.
#include "providers/platform/service_launch.h"
#include "providers/platform/service_probes.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvalen::providers::platform {

// Preferred addresses that select the built-in server: the current NetEase and QQ Music defaults
// and the older NetEase default.
inline const QStringList AUTO_BASE_URLS = {QStringLiteral("http://127.0.0.1:39100"),
                                           QStringLiteral("http://127.0.0.1:3200"),
                                           QStringLiteral("http://127.0.0.1:3000")};
inline constexpr double START_TIMEOUT_S = 45.0;
inline constexpr double STOP_GRACE_S = 3.0;
inline constexpr double RETRY_PAUSE_S = 0.4;
// Starts of the server in one ensure_running: another start, on another port, follows only when
// the server ended because another program took its port in the meantime.
inline constexpr int START_ATTEMPTS = 3;

// What callers use of a manager, whatever the platform.
class ApiService {
 public:
  virtual ~ApiService() = default;
  // (true, base address without trailing "/") or (false, a reason for the user).
  virtual std::pair<bool, QString> ensure_running(const QString& preferred_base = {},
                                                  double timeout_s = START_TIMEOUT_S) = 0;
  virtual void stop() = 0;
  virtual bool running() = 0;
  virtual QString base_url() const = 0;
};

// The manager of the built-in NetEase Cloud Music API server, and the base of the QQ Music one.
class LocalApiService : public ApiService {
 public:
  LocalApiService();
  ~LocalApiService() override;  // stops its server
  LocalApiService(const LocalApiService&) = delete;
  LocalApiService& operator=(const LocalApiService&) = delete;

  virtual QString label() const { return QStringLiteral("网易云"); }
  virtual QString log_name() const { return QStringLiteral("netease-service"); }
  virtual std::pair<int, int> port_range() const { return PORT_RANGE; }

  std::pair<bool, QString> ensure_running(const QString& preferred_base = {},
                                          double timeout_s = START_TIMEOUT_S) override;
  // Terminates the managed server (SIGTERM to its process group, SIGKILL after 3 s), forgets the
  // address and its run record and closes the service log. Takes no lock of ensure_running.
  void stop() override;
  // A managed server runs (its exit has not been seen).
  bool running() override;
  QString base_url() const override;
  // "已就绪" while running, else "未启动".
  QString status_text();
  // The managed server's process id, absent when there is none.
  std::optional<int> pid() const;

 protected:
  // What counts as this platform's server at an address.
  virtual bool _probe(const QString& base_url, double timeout = PROBE_TIMEOUT_S);
  virtual bool _port_free(int port, bool reuse_addr = false);
  virtual std::optional<int> _choose_port();
  virtual std::optional<std::filesystem::path> _find_app();
  // Further environment of the child (replacing inherited values).
  virtual std::vector<std::pair<std::string, std::string>> _extra_env();
  // The child's working folder: the entry script's folder.
  virtual std::filesystem::path _start_cwd(const std::filesystem::path& app);
  // The reason when no entry script is installed.
  virtual QString _missing_app_reason();

 private:
  std::pair<bool, QString> start_locked(const QString& preferred, std::optional<int> preferred_port, double timeout_s);
  // How a started child's wait for readiness ended.
  struct Readiness {
    enum State { ANSWERED, EXITED, STOPPED, TIMED_OUT } state;
    int exit_code = 0;  // for EXITED
  };
  // Probes `url` every RETRY_PAUSE_S until it answers, the child exits, stop() takes the child or
  // the deadline passes (compared before each pass only).
  Readiness await_ready(const std::shared_ptr<process::ChildProcess>& child, const QString& url,
                        std::chrono::steady_clock::time_point deadline);
  std::vector<std::string> child_environment(int port);
  bool probe_current(const QString& url);
  // Sleeps up to `seconds`, woken early by stop(); false when stop() took `child` meanwhile.
  bool pause_while_owned(const std::shared_ptr<process::ChildProcess>& child, double seconds);

  std::mutex lock_;  // one ensure_running at a time

  mutable std::mutex state_mutex_;  // the three fields below
  std::condition_variable stopped_;
  std::shared_ptr<process::ChildProcess> proc_;
  std::shared_ptr<ServiceLog> log_handle_;
  std::shared_ptr<LifeLine> life_line_;  // closed after the child, which then ends by itself too
  QString record_name_;                  // log_name() of the child's record (none in the destructor)
  QString base_url_;

  bool orphans_checked_ = false;  // under lock_
};

// The manager of the QQ Music API server: its own process, port, log and session state
// (<data folder>/qq-service with the session secret and the server's login-state files).
class QQApiService : public LocalApiService {
 public:
  QQApiService() = default;
  QString label() const override { return QStringLiteral("QQ音乐"); }
  QString log_name() const override { return QStringLiteral("qq-service"); }

  // <data folder>/qq-service, created (mode 0700) when missing.
  static std::filesystem::path _state_dir();

 protected:
  bool _probe(const QString& base_url, double timeout = PROBE_TIMEOUT_S) override;
  std::optional<std::filesystem::path> _find_app() override;
  std::filesystem::path _start_cwd(const std::filesystem::path& app) override;
  // QQ_SESSION_SECRET (made once, kept in "session-secret", mode 0600), QQ_AUTH_STATE_PATH and
  // QQ_AUTH_SESSION_PATH inside the state folder.
  std::vector<std::pair<std::string, std::string>> _extra_env() override;
  QString _missing_app_reason() override;
};

// A platform without a local server: answers at once with the configured address.
class NoopApiService : public ApiService {
 public:
  explicit NoopApiService(QString base_url = {}) : base_url_(std::move(base_url)) {}
  // (true, preferred_base when not empty, else the configured address), unchanged.
  std::pair<bool, QString> ensure_running(const QString& preferred_base = {}, double timeout_s = 0.0) override {
    (void)timeout_s;
    return {true, preferred_base.isEmpty() ? base_url_ : preferred_base};
  }
  void stop() override {}
  bool running() override { return false; }
  QString base_url() const override { return base_url_; }

 private:
  QString base_url_;
};

// Stops every manager that is still alive; the process exit hook runs it, and the command line
// calls it on its own exit paths.
void stop_all_services();

}  // namespace corvalen::providers::platform

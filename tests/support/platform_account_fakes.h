#pragma once
// Stand-ins for the account dialog's neighbours: a provider that logs in
// through a scripted QR session (storing the credential before it answers
// LOGGED_IN, as real providers do) and counts every call, and a service manager
// whose start can be held on a latch.
#include "providers/platform/credentials.h"
#include "providers/platform/fake.h"
#include "providers/platform/local_service.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace corvalen::test {

class AccountFakeProvider : public providers::platform::FakeProvider {
 public:
  using LoginState = providers::platform::LoginState;

  AccountFakeProvider(providers::platform::CredentialStore store, QString platform = QStringLiteral("netease"),
                      QString base = {});

  // Answers of login_poll in order; when empty the fake's own scan-then-login
  // sequence runs.
  std::deque<LoginState> poll_script;
  // Thrown by the next polls, before any answer.
  std::deque<std::exception_ptr> poll_failures;
  // The challenge login_start hands out (kind, qr_text, image_url, url,
  // message).
  providers::platform::LoginChallenge challenge;
  QString user_id = QStringLiteral("10086");
  QString failure, failure_hint;
  double retry_after = 0.0;
  std::pair<bool, QString> connection{true, QStringLiteral("ok")};
  QString base;

  // Called with the operation's name as each login call begins (tests read the
  // dialog then).
  std::function<void(const QString& op)> on_call;

  int status_calls = 0;
  int start_calls = 0;
  int poll_calls = 0;
  int check_calls = 0;

  LoginState login_status() override;
  providers::platform::LoginChallenge login_start(bool force = false) override;
  LoginState login_poll() override;
  std::pair<bool, QString> check_connection() override;
  QString base_url() const override { return base; }
  QString last_failure() const override { return failure; }
  QString last_failure_hint() const override { return failure_hint; }
  double retry_after_s() const override { return retry_after; }

 private:
  providers::platform::CredentialStore store_;
};

// A service manager whose ensure_running answers `answer`, or waits until
// release() first when held. Counts its calls from any thread.
class LatchService : public providers::platform::ApiService {
 public:
  explicit LatchService(std::pair<bool, QString> answer = {true, QStringLiteral("http://127.0.0.1:40123")},
                        bool held = false);
  ~LatchService() override;

  std::pair<bool, QString> ensure_running(const QString& preferred_base = {},
                                          double timeout_s = providers::platform::START_TIMEOUT_S) override;
  void stop() override {}
  bool running() override { return false; }
  QString base_url() const override { return answer_.second; }

  void release();
  // Waits (up to 5 s) until a start is blocked on the latch.
  bool wait_entered(int n = 1);
  int calls() const { return calls_; }
  QString last_preferred() const;

 private:
  std::pair<bool, QString> answer_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_;
  int entered_ = 0;
  std::atomic<int> calls_{0};
  QString last_preferred_;
};

}  // namespace corvalen::test

/*
 * Plays login sessions from queues a test fills, and holds a service start on a condition
 * variable. The three login calls count themselves and run on_call before working out an answer,
 * so the hook sees the state from before it. A login reported by either source of poll answers is
 * saved to the credential store before it is returned. In the latch, one mutex guards the held
 * flag, the entry count and the last address.
 */
#include "support/platform_account_fakes.h"

#include <chrono>

namespace corvalen::test {

namespace platform = providers::platform;

AccountFakeProvider::AccountFakeProvider(platform::CredentialStore store, QString platform, QString base_address)
    : FakeProvider({}, {}, {.logged_in = false}), base(std::move(base_address)), store_(std::move(store)) {
  platform_id = std::move(platform);
  challenge.kind = QStringLiteral("qr");
  challenge.qr_text = QStringLiteral("https://login.example/qr?code=Ab12");
}

platform::LoginState AccountFakeProvider::login_status() {
  ++status_calls;
  if (on_call) on_call(QStringLiteral("login_status"));
  return FakeProvider::login_status();
}

platform::LoginChallenge AccountFakeProvider::login_start(bool force) {
  ++start_calls;
  if (on_call) on_call(QStringLiteral("login_start"));
  const platform::LoginChallenge base_challenge = FakeProvider::login_start(force);
  // Only a QR challenge from the base class is swapped for the scripted one; another kind passes
  // through unchanged.
  if (base_challenge.kind != QLatin1String("qr")) return base_challenge;
  return challenge;
}

platform::LoginState AccountFakeProvider::login_poll() {
  ++poll_calls;
  if (on_call) on_call(QStringLiteral("login_poll"));
  if (!poll_failures.empty()) {
    // Copied and popped before the throw, so each failure is thrown once and poll_script stays
    // untouched for the next poll.
    const std::exception_ptr error = poll_failures.front();
    poll_failures.pop_front();
    std::rethrow_exception(error);
  }
  LoginState state;
  if (!poll_script.empty()) {
    state = poll_script.front();
    poll_script.pop_front();
  } else {
    state = FakeProvider::login_poll();
  }
  if (state == LoginState::LOGGED_IN) {
    platform::PlatformCredential credential;
    credential.platform = platform_id;
    credential.nickname = nickname;
    credential.user_id = user_id;
    credential.cookie = QStringLiteral("MUSIC_U=fake");
    store_.save(credential);
  }
  return state;
}

std::pair<bool, QString> AccountFakeProvider::check_connection() {
  ++check_calls;
  return connection;
}

LatchService::LatchService(std::pair<bool, QString> answer, bool held) : answer_(std::move(answer)), held_(held) {}

LatchService::~LatchService() { release(); }

std::pair<bool, QString> LatchService::ensure_running(const QString& preferred_base, double) {
  ++calls_;
  std::unique_lock lock(mutex_);
  last_preferred_ = preferred_base;
  // Counted and announced before the wait, so wait_entered can wake while this call is still held;
  // the wait gives up the mutex meanwhile.
  ++entered_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !held_; });
  return answer_;
}

void LatchService::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  cv_.notify_all();
}

bool LatchService::wait_entered(int n) {
  std::unique_lock lock(mutex_);
  // entered_ never goes down, so starts that have already returned count towards n too; false
  // means five seconds passed.
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= n; });
}

QString LatchService::last_preferred() const {
  std::lock_guard lock(mutex_);
  return last_preferred_;
}

}  // namespace corvalen::test

#include "providers/platform/fake.h"

#include "base/logging_setup.h"
#include "providers/platform/errors.h"
#include "util/repr.h"

#include <stdexcept>

namespace corvalen::providers::platform {

namespace {

Logger& log() { return get_log("providers.platform.fake"); }

}  // namespace

const QStringList& FAKE_OPERATIONS() {
  // In ascending order, as the name check lists them.
  static const QStringList ops = {QStringLiteral("list_playlists"), QStringLiteral("list_tracks"),
                                  QStringLiteral("login_poll"),     QStringLiteral("login_start"),
                                  QStringLiteral("login_status"),   QStringLiteral("logout")};
  return ops;
}

FakeProvider::FakeProvider(std::vector<PlaylistMeta> playlists_, TrackTable tracks_, Options options)
    : playlists(std::move(playlists_)),
      tracks(std::move(tracks_)),
      page_size(options.page_size),
      nickname(std::move(options.nickname)),
      login_scans_required(options.login_scans_required),
      login_expire_after_polls(options.login_expire_after_polls),
      state_(options.logged_in ? LoginState::LOGGED_IN : DEFAULT_STATE) {
  if (page_size && *page_size <= 0) throw std::invalid_argument("page_size 必须为正整数");
  // Its pages hold what it is told to serve, whatever is asked.
  if (page_size) max_page_size = *page_size;
  platform_id = QStringLiteral("fake");
  display_name = QStringLiteral("假平台");
}

void FakeProvider::check_op(const QString& op) {
  if (FAKE_OPERATIONS().contains(op)) return;
  throw std::invalid_argument(
      (QStringLiteral("未知操作 ") + repr(op) + QStringLiteral("；允许: ") + PyValue(FAKE_OPERATIONS()).repr())
          .toStdString());
}

void FakeProvider::fail(const QString& op, std::exception_ptr error, int times) {
  check_op(op);
  if (times <= 0) throw std::invalid_argument("times 必须为正整数");
  auto& queue = failure_queue_[op];
  queue.insert(queue.end(), static_cast<size_t>(times), error);
}

void FakeProvider::fail_always(const QString& op, std::exception_ptr error) {
  check_op(op);
  always_fail_[op] = std::move(error);
}

void FakeProvider::clear_failures() {
  failure_queue_.clear();
  always_fail_.clear();
}

void FakeProvider::expire() {
  state_ = LoginState::EXPIRED;
  log().info("平台会话过期（fake，测试注入）");
}

void FakeProvider::maybe_fail(const QString& op) {
  if (auto it = always_fail_.find(op); it != always_fail_.end()) std::rethrow_exception(it->second);
  auto it = failure_queue_.find(op);
  if (it == failure_queue_.end() || it->second.empty()) return;
  std::exception_ptr error = it->second.front();
  it->second.erase(it->second.begin());
  std::rethrow_exception(error);
}

void FakeProvider::require_login() const {
  if (state_ == LoginState::EXPIRED) throw PlatformAuthExpiredError(QStringLiteral("登录状态已过期（fake）"));
  if (state_ != LoginState::LOGGED_IN) throw PlatformNotLoggedInError();
}

int FakeProvider::effective_limit(int limit) const {
  if (limit <= 0) throw std::invalid_argument("limit 必须为正整数");
  return page_size ? std::min(limit, *page_size) : limit;
}

template <class T>
std::vector<T> FakeProvider::page(const QString& op, const std::vector<T>& items, int offset, int limit) {
  maybe_fail(op);
  require_login();
  if (offset < 0) throw std::invalid_argument("offset 不能为负");
  const int effective = effective_limit(limit);
  calls.emplace_back(op, offset, effective);
  std::vector<T> out;
  for (size_t i = static_cast<size_t>(offset); i < items.size() && i < static_cast<size_t>(offset) + effective; ++i)
    out.push_back(items[i]);
  return out;
}

LoginState FakeProvider::login_status() {
  maybe_fail(QStringLiteral("login_status"));
  return state_;
}

LoginChallenge FakeProvider::login_start(bool force) {
  maybe_fail(QStringLiteral("login_start"));
  if (state_ == LoginState::LOGGED_IN && !force)
    return LoginChallenge{.kind = QStringLiteral("already_logged_in"), .message = QStringLiteral("已登录")};
  state_ = LoginState::QR_WAITING;
  polls_ = 0;
  ++login_start_count;
  log().info("平台登录开始（fake）: platform=%s", platform_id);
  return LoginChallenge{.kind = QStringLiteral("qr"),
                        .url = QStringLiteral("fake://login/qr"),
                        .message = QStringLiteral("请使用手机扫码（fake）")};
}

LoginState FakeProvider::login_poll() {
  maybe_fail(QStringLiteral("login_poll"));
  if (state_ != LoginState::QR_WAITING && state_ != LoginState::QR_SCANNED) return state_;
  ++polls_;
  // Expiry is decided before the scan count: reaching the limit expires even a completing poll.
  if (login_expire_after_polls && polls_ >= *login_expire_after_polls) {
    state_ = LoginState::EXPIRED;
  } else if (polls_ <= login_scans_required) {
    state_ = LoginState::QR_SCANNED;
  } else {
    state_ = LoginState::LOGGED_IN;
    log().info("平台登录成功（fake）: user=%s", nickname);
  }
  return state_;
}

void FakeProvider::cancel_login() {
  if (state_ == LoginState::QR_WAITING || state_ == LoginState::QR_SCANNED) {
    state_ = LoginState::LOGGED_OUT;
    polls_ = 0;
  }
  ++cancel_login_count;
  log().info("平台取消登录会话（fake）");
}

void FakeProvider::logout() {
  maybe_fail(QStringLiteral("logout"));
  state_ = LoginState::LOGGED_OUT;
  polls_ = 0;
  ++logout_count;
  log().info("平台退出登录（fake）");
}

std::vector<PlaylistMeta> FakeProvider::list_playlists(int offset, int limit) {
  return page(QStringLiteral("list_playlists"), playlists, offset, limit);
}

std::vector<TrackMeta> FakeProvider::list_tracks(const QString& playlist_id, int offset, int limit,
                                                 const std::optional<PlaylistMeta>&) {
  static const std::vector<TrackMeta> none;
  auto it = tracks.find(playlist_id);
  return page(QStringLiteral("list_tracks"), it == tracks.end() ? none : it->second, offset, limit);
}

}  // namespace corvalen::providers::platform

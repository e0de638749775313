#pragma once
// A platform played entirely in memory: the playlists and tracks handed to it, a simulated
// server page cap, failures injected per operation, an expired login on demand and a scripted QR
// login. It needs no network, no local service and no account, so login, listing and import flows
// run offline. It takes no lock and starts no thread.
#include "providers/platform/base.h"

#include <QString>
#include <QStringList>
#include <exception>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace corvalen::providers::platform {

// The operations open to failure injection (cancel_login never fails).
const QStringList& FAKE_OPERATIONS();

struct FakeProviderOptions {
  std::optional<int> page_size{};  // the server's page cap; absent: none
  bool logged_in = true;
  QString nickname = QStringLiteral("测试用户");
  int login_scans_required = 1;                   // polls that report a scanned code first
  std::optional<int> login_expire_after_polls{};  // poll count at which a pending login expires
};

class FakeProvider : public PlatformProvider {
 public:
  using Options = FakeProviderOptions;
  using TrackTable = std::map<QString, std::vector<TrackMeta>>;
  using Call = std::tuple<QString, int, int>;  // operation, offset, effective limit

  // Throws std::invalid_argument "page_size 必须为正整数" for a page cap of 0 or less.
  explicit FakeProvider(std::vector<PlaylistMeta> playlists = {}, TrackTable tracks = {}, Options options = {});

  std::vector<PlaylistMeta> playlists;
  TrackTable tracks;
  std::optional<int> page_size;
  QString nickname;
  int login_scans_required;
  std::optional<int> login_expire_after_polls;
  std::vector<Call> calls;  // one per page request that passed its checks
  int login_start_count = 0;
  int cancel_login_count = 0;
  int logout_count = 0;

  // The next `times` calls of `op` throw `error`, behind failures already queued.
  void fail(const QString& op, std::exception_ptr error, int times = 1);
  template <class E>
  void fail(const QString& op, const E& error, int times = 1) {
    fail(op, std::make_exception_ptr(error), times);
  }
  // Every later call of `op` throws `error` until clear_failures().
  void fail_always(const QString& op, std::exception_ptr error);
  template <class E>
  void fail_always(const QString& op, const E& error) {
    fail_always(op, std::make_exception_ptr(error));
  }
  void clear_failures();
  // The login expires, whatever the state was.
  void expire();
  // Throws std::invalid_argument for a name outside FAKE_OPERATIONS.
  static void check_op(const QString& op);

  LoginState login_status() override;
  LoginChallenge login_start(bool force = false) override;
  LoginState login_poll() override;
  void cancel_login() override;
  void logout() override;
  std::vector<PlaylistMeta> list_playlists(int offset = 0, int limit = 50) override;
  std::vector<TrackMeta> list_tracks(const QString& playlist_id, int offset = 0, int limit = 100,
                                     const std::optional<PlaylistMeta>& meta = std::nullopt) override;

 private:
  void maybe_fail(const QString& op);
  void require_login() const;
  int effective_limit(int limit) const;
  template <class T>
  std::vector<T> page(const QString& op, const std::vector<T>& items, int offset, int limit);

  LoginState state_;
  int polls_ = 0;
  std::map<QString, std::vector<std::exception_ptr>> failure_queue_;
  std::map<QString, std::exception_ptr> always_fail_;
};

}  // namespace corvalen::providers::platform

#pragma once
// The "平台账号" dialog: one platform at a time (tabs), its login state, a
// QR-code login that starts by itself when no login is stored, the download
// quality saved the moment it is chosen, revoking and clearing the playlist
// data-access consent, and logout.
//
// Provider calls (login state, login start, QR poll, connection check, logout,
// cancel) run on the interface thread, each bounded by the provider's own
// time-out and the polling of a QR code by its budget; the one slow step,
// starting a local API service, runs on a worker of the dialog's own task host.
// A login flight's generation tells late callbacks apart: every trigger,
// switch, refresh and logout moves it on, and a callback of an older generation
// touches nothing. The dialog never blocks when it ends: it hides at once and
// completes when no background work is left.
#include "providers/platform/base.h"
#include "providers/platform/credentials.h"
#include "ui/tasks/task_host.h"
#include "ui/common/theme.h"
#include "ui/platforms/qr_image.h"

#include <QDialog>
#include <QImage>
#include <QString>
#include <QStringList>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTimer;
class QToolButton;

namespace corvalen::providers::platform {
class ApiService;
}

namespace corvalen::ui {

class SegmentedControl;

inline constexpr int QR_POLL_INTERVAL_MS = 2000;
inline constexpr int QR_TOTAL_TIMEOUT_MS = 180 * 1000;
inline constexpr int QUALITY_COMBO_WIDTH = 190;

using ProviderPtr = std::shared_ptr<providers::platform::PlatformProvider>;
using ServicePtr = std::shared_ptr<providers::platform::ApiService>;
using ServiceFactory = std::function<ServicePtr(const QString& platform_id)>;
// Builds a platform's provider on an address and the credential store.
using AccountProviderFactory = std::function<ProviderPtr(const QString& platform_id, const QString& base_url,
                                                         const providers::platform::CredentialStore& store)>;

// Test seam; an empty function restores the real one. Returns the previous one.
AccountProviderFactory set_account_provider_factory(AccountProviderFactory factory);

// The single-flight token of the QR login.
struct LoginFlight {
  int generation = 0;
  bool pending = false;
  int claim() {
    ++generation;
    pending = true;
    return generation;
  }
  bool release(int g) {
    if (g != generation) return false;
    pending = false;
    return true;
  }
};

struct PlatformAccountOptions {
  // Handed in from outside: used unchanged, never rebuilt, no local service
  // started for it.
  ProviderPtr provider;
  std::optional<std::filesystem::path> config_path;
  double poll_interval_ms = QR_POLL_INTERVAL_MS;
  double total_timeout_ms = QR_TOTAL_TIMEOUT_MS;
  // The one manager for every platform; ignored when service_factory is given.
  ServicePtr service;
  QString platform = QStringLiteral("netease");
  ServiceFactory service_factory;
};

class PlatformAccountDialog : public QDialog {
  Q_OBJECT

 public:
  static const QString QUALITY_HINT_TEXT;
  static const std::map<QString, std::map<QString, QString>>& QUALITY_TOOLTIPS();

  explicit PlatformAccountDialog(providers::platform::CredentialStore store, QWidget* parent = nullptr,
                                 PlatformAccountOptions options = {});
  ~PlatformAccountDialog() override;

  // Read-only state for outside code and checks.
  QString status_text() const;
  QString qr_state_text() const;
  QString hint_text() const;
  QString base_url() const;
  QString quality_value() const;
  QStringList quality_options() const;
  bool quality_visible() const;
  bool can_relogin() const;
  bool can_refresh_qr() const { return _qr_retryable; }
  bool polling() const { return _polling; }

  // Turns an unreachable-service description into advice (unchanged when it is
  // no such text).
  static QString _api_setup_hint(const QString& detail);

 Q_SIGNALS:
  void logout_done();
  void login_done(const QString& platform_id);
  void consent_revoked(const QString& platform_id);

 public Q_SLOTS:
  void done(int result) override;

 public:
  // The machinery below is public so that checks can drive it step by step.
  void _apply_quality_row();
  void _on_quality_changed(int index);
  void _apply_service_visibility();
  void _sync_platform_tabs();
  void _cancel_provider_login();
  void _invalidate_login_flight(const QString& reason);
  void _on_platform_selected(const QString& platform_id);
  void _refresh();

  void _show_manual_refresh(const QString& label, const QString& status);
  void _auto_refresh_qr(const QString& note = QStringLiteral("二维码已过期，正在自动刷新…"));

  QString _read_base_url() const;
  void _persist_base_url(const QString& url, const QString& platform = {});
  ProviderPtr _ensure_provider();
  void _on_base_url_edited();
  void on_login();
  void on_refresh_qr();
  void _ensure_service_then(std::function<void()> then, std::optional<int> generation = std::nullopt);
  void _service_ready(bool ok, const QString& info, const std::function<void()>& then, const QString& platform = {},
                      std::optional<int> generation = std::nullopt);
  void _begin_login(bool force = false, bool automatic = false);
  void _begin_login_now(bool force = false, std::optional<int> generation = std::nullopt);
  void _begin_login_body(bool force = false);
  void _try_login_start(const ProviderPtr& provider, bool force);

  void _render_challenge(const providers::platform::LoginChallenge& challenge);
  void _start_polling();
  void _poll_once();
  void _finish(providers::platform::LoginState state, const QString& note);
  void _login_failed(const std::exception& exc);
  void _config_error(const QString& message);

  void _refresh_consent_buttons(const std::optional<providers::platform::PlatformCredential>& credential);
  void on_revoke_consent();
  void on_clear_consent();
  void on_probe();
  void _probe_now();
  void on_logout();
  void on_close();
  void _on_finished();
  void _finish_close();

  const QString& platform() const { return _platform; }
  const LoginFlight& login_flight() const { return _login_flight; }
  const ProviderPtr& provider() const { return _provider; }
  const ServicePtr& service() const { return _service; }
  const std::shared_ptr<TaskHost>& task_host() const { return _task_host; }
  bool closing() const { return _closing; }
  int auto_refresh_count() const { return _auto_refresh_count; }
  int busy_retry_count() const { return _busy_retry_count; }
  bool has_local_service() const { return _has_local_service; }
  bool provider_is_injected() const { return _provider_is_injected; }
  const std::optional<std::filesystem::path>& config_path() const { return _config_path; }
  const QString& quality_current() const { return _quality_current; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void _set_loading_quality_items(const QStringList& values, int index);
  bool _stored_login() const;
  // _ensure_provider, its failures shown as the configuration error (null then).
  ProviderPtr _provider_or_config_error();
  // One login call of the provider; a failure goes to _login_failed (absent then), a failure
  // outside the platform family wrapped with `prefix`.
  std::optional<providers::platform::LoginState> _login_call(
      const QString& prefix, const std::function<providers::platform::LoginState()>& call);

  providers::platform::CredentialStore _store;
  QString _platform;
  ServiceFactory _service_factory;
  ServicePtr _service;
  std::shared_ptr<TaskHost> _task_host;
  bool _closing = false;
  int _close_result = QDialog::Rejected;
  bool _completed = false;
  std::optional<std::filesystem::path> _config_path;
  ProviderPtr _provider;
  bool _provider_is_injected = false;
  int _poll_interval_ms = QR_POLL_INTERVAL_MS;
  int _total_timeout_ms = QR_TOTAL_TIMEOUT_MS;
  double _deadline = 0.0;
  bool _polling = false;
  bool _qr_retryable = false;
  bool _expired_notice = false;
  LoginFlight _login_flight;
  int _auto_refresh_count = 0;
  int _busy_retry_count = 0;
  bool _loading_quality = false;
  QString _quality_current;
  QTimer* _timer = nullptr;
  Theme _theme;
  bool _has_spec = false;
  bool _has_local_service = true;
  bool _auto_started = false;
  std::optional<providers::platform::LoginState> _last_poll_state;
  QTimer* _auto_close_timer = nullptr;

  SegmentedControl* _platform_tabs = nullptr;
  QLabel* _status_label = nullptr;
  QLabel* _hint_label = nullptr;
  QLabel* _service_label = nullptr;
  QLabel* _base_url_label = nullptr;
  QLineEdit* _base_url_edit = nullptr;
  QPushButton* _btn_probe = nullptr;
  QLabel* _quality_label = nullptr;
  QComboBox* _quality_combo = nullptr;
  QLabel* _quality_hint_label = nullptr;
  QLabel* _qr_label = nullptr;
  QLabel* _qr_status_label = nullptr;
  QPushButton* _btn_login = nullptr;
  QToolButton* _btn_refresh = nullptr;
  QPushButton* _btn_logout = nullptr;
  QPushButton* _btn_revoke_consent = nullptr;
  QPushButton* _btn_clear_consent = nullptr;
  QPushButton* _btn_close = nullptr;
};

}  // namespace corvalen::ui

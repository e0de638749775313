/*
 * Runs the account dialog where a user signs in to a platform by scanning a QR code, picks a
 * download quality and withdraws or clears stored consent. A login passes from _begin_login, which
 * claims a generation, through a service start on a worker where one is needed, to
 * _try_login_start and then to a timer that calls _poll_once until _finish or _show_manual_refresh
 * stops it. Delayed login callbacks compare the generation they noted with
 * _login_flight.generation, so a platform switch, a logout or a manual refresh makes them drop
 * out. Closing hides the dialog at once but completes QDialog::done after the task host has
 * drained.
 */
#include "ui/platforms/platform_account_dialog.h"

#include "base/logging_setup.h"
#include "providers/platform/api_common.h"
#include "providers/platform/consent.h"
#include "providers/platform/errors.h"
#include "providers/platform/local_service.h"
#include "providers/platform/netease.h"
#include "providers/platform/quality.h"
#include "providers/platform/redact.h"
#include "providers/platform/registry.h"
#include "providers/platform/settings.h"
#include "ui/common/dialogs.h"
#include "ui/common/icon.h"
#include "ui/common/segmented.h"
#include "ui/common/tooltip_text.h"
#include "ui/common/wrapped_text.h"
#include "util/errors.h"
#include "util/seam.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <type_traits>

namespace corvalen::ui {

namespace platform = providers::platform;
using platform::LoginState;
using platform::PlatformError;

namespace {

Logger& log() {
  static Logger& l = get_log("ui.platform_account");
  return l;
}

// The static is built on first use, so its setup does not depend on the order in which globals are
// initialized. All dialogs share this one seam.
Seam<AccountProviderFactory>& provider_factory_seam() {
  static Seam<AccountProviderFactory> seam;
  return seam;
}

// The type name the failure texts carry ("OSError", "PlatformError", ...).
QString type_name(const std::exception& e) { return error_type_name(e); }

QString exception_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

const char* py_bool(bool value) { return value ? "True" : "False"; }

QString platform_label_of(const QString& id) { return platform::platform_label(id); }

const QString LOGIN_TOOLTIP_HEAD = QStringLiteral("打开即自动加载二维码");
const QString LOGOUT_TOOLTIP = QStringLiteral("退出并清除本机保存的平台凭据");
const QString PROBE_TOOLTIP = QStringLiteral("测试当前 API 地址连通性（不改登录状态）");
const QString HINT_LOCAL = QStringLiteral(
    "打开即自动加载二维码（首次约 5 "
    "秒启动内置服务）；扫码成功后自动登录并关闭本页。");
const QString HINT_LOCAL_TIP = QStringLiteral(
    "内置服务 = 便携包自带的本地接口服务，无需自行安装；也可在上方填已部署的 "
    "API 地址。登录后可在歌单区导入平台歌单；"
    "未匹配曲目不参与同步。");
const QString REVOKE_TOOLTIP = QStringLiteral("撤回后不再读取该账号歌单；已导入本机的歌单和曲目不会被删除。");
const QString NO_RECORD_TOOLTIP = QStringLiteral("本机没有该平台的同意记录，无需清除");

// The format is set to plain text before the text goes in, so a string that looks like markup is
// shown literally instead of through Qt's automatic rich text detection.
QLabel* plain_label(const QString& text, QWidget* parent, const QString& object_name = {}) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (!object_name.isEmpty()) label->setObjectName(object_name);
  return label;
}

// A slot or timer callback that lets nothing escape into Qt's event loop: a failure is logged.
template <class Fn>
auto guarded(const char* what, Fn fn) {
  // The name is kept as a bare pointer, so it must outlive the connection; the string literals
  // passed in this code do.
  return [what, fn](auto&&... args) {
    try {
      // Picks the call form at compile time. For clicked(bool) connected to a callback without
      // parameters the test is false and fn() runs; for the quality combo's int the argument is
      // handed on.
      if constexpr (std::is_invocable_v<Fn, decltype(args)...>)
        fn(std::forward<decltype(args)>(args)...);
      else
        fn();  // a slot that takes none of the signal's arguments
    } catch (const std::exception& e) {
      log().exception("平台账号界面操作失败: %s: %s", what, platform::redact(exception_text(e)));
    }
  };
}

}  // namespace

// A new factory counts from the next time _ensure_provider builds a provider. A provider that a
// dialog already holds stays until its address or platform changes.
AccountProviderFactory set_account_provider_factory(AccountProviderFactory factory) {
  return provider_factory_seam().set(std::move(factory));
}

// ---- Construction
// ---------------------------------------------------------------------------------

const QString PlatformAccountDialog::QUALITY_HINT_TEXT = QStringLiteral(
    "设备支持 FLAC：选「无损」会直接复制到耳机，不转码\n128k ≈ "
    "4 MB/首 · 320k ≈ 10 MB/首 · 无损 ≈ 30 MB/首");

// Keyed by platform id, then by quality level; a missing platform or level simply gets no tooltip.
// Every call returns the same map, which is what lets _set_loading_quality_items compare an
// iterator from one call with end() from another.
const std::map<QString, std::map<QString, QString>>& PlatformAccountDialog::QUALITY_TOOLTIPS() {
  static const std::map<QString, std::map<QString, QString>> tips = {
      {QStringLiteral("netease"),
       {{QStringLiteral("auto"), QStringLiteral("自动逐级尝试可用音质（最高无损）；需要黑胶VIP的档位自动降级")},
        {QStringLiteral("standard"), QStringLiteral("无需会员")},
        {QStringLiteral("higher"), QStringLiteral("无需会员")},
        {QStringLiteral("exhigh"), QStringLiteral("需要黑胶VIP；免费账号自动降级到标准")},
        {QStringLiteral("lossless"), QStringLiteral("需要黑胶VIP；免费账号自动降级到可用档")}}},
      {QStringLiteral("qq"),
       {{QStringLiteral("auto"), QStringLiteral("自动逐级尝试可用音质（最高无损）；需要绿钻的档位自动降级")},
        {QStringLiteral("standard"), QStringLiteral("无需会员")},
        {QStringLiteral("exhigh"), QStringLiteral("需要绿钻；免费账号自动降级到标准")},
        {QStringLiteral("lossless"), QStringLiteral("需要绿钻；免费账号自动降级到可用档")}}},
  };
  return tips;
}

// Builds the widgets and shows the stored state but starts no login; that waits for showEvent. The
// manager and the task host are set up first, and the helpers that write to the widgets run at the
// very end.
PlatformAccountDialog::PlatformAccountDialog(platform::CredentialStore store, QWidget* parent,
                                             PlatformAccountOptions options)
    : QDialog(parent), _store(std::move(store)), _platform(options.platform) {
  // Without a factory or a manager each platform gets its own kind of manager:
  // one NetEase manager serving every platform would point the other providers
  // at the NetEase server.
  _service_factory = options.service_factory;
  // A given factory wins over a given manager. With just a manager given, _service_factory stays
  // empty, and _on_platform_selected then keeps that one manager through every switch.
  if (_service_factory)
    _service = _service_factory(_platform);
  else if (options.service)
    _service = options.service;
  else
    _service_factory = [](const QString& id) -> ServicePtr {
      if (platform::find_platform(id)) return platform::create_service(id);
      return std::make_shared<platform::LocalApiService>();
    };
  // The default branch above only stores its factory, so the first manager for it is built here.
  if (!_service) _service = _service_factory(_platform);

  _task_host = TaskHost::create(this);
  connect(_task_host.get(), &TaskHost::drained, this, guarded("finish_close", [this] { _finish_close(); }));

  _config_path = options.config_path;
  _provider = options.provider;
  // This flag has two effects: _ensure_service_then skips the service start, and _ensure_provider
  // returns the given provider without comparing addresses.
  _provider_is_injected = options.provider != nullptr;
  // Fractions of a millisecond are cut, so 1500.9 becomes 1500.
  _poll_interval_ms = static_cast<int>(std::trunc(options.poll_interval_ms));
  _total_timeout_ms = static_cast<int>(std::trunc(options.total_timeout_ms));

  _timer = new QTimer(this);
  _timer->setInterval(_poll_interval_ms);
  connect(_timer, &QTimer::timeout, this, guarded("poll", [this] { _poll_once(); }));
  // Polling is also stopped from the finished signal. _on_finished can therefore run twice during
  // one close, which changes nothing the second time.
  connect(this, &QDialog::finished, this, guarded("finished", [this](int) { _on_finished(); }));

  setObjectName(QStringLiteral("platformAccountDialog"));
  setMinimumWidth(460);
  _theme = current_theme(this);
  setStyleSheet(dialog_qss(_theme));

  SegmentedControl::Options tabs;
  for (const QString& id : platform::platform_ids()) tabs.emplace_back(id, platform_label_of(id));
  _platform_tabs = new SegmentedControl(tabs, _platform, this, QStringLiteral("platformAccountPlatform"));
  connect(_platform_tabs, &SegmentedControl::changed, this,
          guarded("platform_tabs", [this](const QString& id) { _on_platform_selected(id); }));
  setWindowTitle(QStringLiteral("平台账号 · ") + _platform_tabs->label_of(_platform));

  // Nicknames, addresses, the platform's messages and failure texts: wrapped as written.
  _status_label = wrapped_label({}, this);
  _status_label->setObjectName(QStringLiteral("platformAccountStatus"));
  _hint_label = wrapped_label(HINT_LOCAL, this);
  _hint_label->setObjectName(QStringLiteral("platformAccountHint"));
  _hint_label->setToolTip(HINT_LOCAL_TIP);
  _service_label = wrapped_label(QStringLiteral("内置服务：待启动"), this);
  _service_label->setObjectName(QStringLiteral("platformServiceStatus"));

  const platform::PlatformSpec* spec = platform::find_platform(_platform);
  _has_spec = spec != nullptr;
  // An id without a spec is treated as having a local service, so its login goes through the
  // service start instead of straight to the provider.
  _has_local_service = spec ? spec->has_local_service : true;
  _base_url_label = plain_label(QStringLiteral("接口地址"), this);
  _base_url_edit = new QLineEdit(this);
  _base_url_edit->setObjectName(QStringLiteral("platformBaseUrlEdit"));
  const QString initial = platform::load_base_url(_config_path, _platform);
  // An address listed in AUTO_BASE_URLS is shown as an empty field, which lets the placeholder
  // appear instead of a value the user never typed.
  _base_url_edit->setText(platform::AUTO_BASE_URLS.contains(initial) ? QString() : initial);
  _base_url_edit->setPlaceholderText(QStringLiteral("http://127.0.0.1:39100"));
  _base_url_edit->setToolTip(QStringLiteral("本机自托管的网易云社区 API 地址（api-enhanced），默认 127.0.0.1:39100"));
  if (spec) {
    _base_url_edit->setPlaceholderText(QStringLiteral("留空自动选择本地端口"));
    _base_url_edit->setToolTip(plain_tooltip(spec->label + QStringLiteral(" 的本地接口服务地址；留空/默认值时自动在 "
                                                                          "40000-48999 随机端口启动")));
  }
  // editingFinished fires on Enter and on loss of focus, but not on setText, so the addresses that
  // the code writes into the field do not come back through this slot.
  connect(_base_url_edit, &QLineEdit::editingFinished, this, guarded("base_url", [this] { _on_base_url_edited(); }));
  _btn_probe = new QPushButton(QStringLiteral("检测连接"), this);
  _btn_probe->setObjectName(QStringLiteral("platformProbeButton"));
  _btn_probe->setToolTip(PROBE_TOOLTIP);
  connect(_btn_probe, &QPushButton::clicked, this, guarded("probe", [this] { on_probe(); }));

  _quality_label = plain_label(QStringLiteral("下载音质"), this);
  _quality_combo = new QComboBox(this);
  _quality_combo->setObjectName(QStringLiteral("platformQualityCombo"));
  _quality_combo->setToolTip(QStringLiteral("下载时向上游请求的音质；会员档不可用时自动降级，不会让整首失败"));
  _quality_combo->setFixedWidth(QUALITY_COMBO_WIDTH);
  // Filling or clearing the combo emits this signal too. _loading_quality is what tells those
  // changes apart from a choice by the user.
  connect(_quality_combo, &QComboBox::currentIndexChanged, this,
          guarded("quality", [this](int index) { _on_quality_changed(index); }));
  _quality_hint_label = plain_label({}, this, QStringLiteral("platformQualityHint"));
  _quality_hint_label->setWordWrap(true);

  _qr_label = wrapped_label(QStringLiteral("正在准备二维码…"), this);  // the login address when no code can be drawn
  _qr_label->setObjectName(QStringLiteral("platformQrCode"));
  _qr_label->setFixedSize(220, 220);
  _qr_label->setAlignment(Qt::AlignCenter);
  _qr_status_label = wrapped_label(QStringLiteral("未开始登录"), this);
  _qr_status_label->setObjectName(QStringLiteral("platformQrStatus"));
  _qr_status_label->setAlignment(Qt::AlignCenter);
  _btn_login = new QPushButton(QStringLiteral("登录"), this);
  _btn_login->setObjectName(QStringLiteral("platformLoginButton"));
  connect(_btn_login, &QPushButton::clicked, this, guarded("login", [this] { on_login(); }));

  // The button is a child of the QR label and sits in no layout, so it floats over the code and
  // moves with the label.
  _btn_refresh = new QToolButton(_qr_label);
  _btn_refresh->setObjectName(QStringLiteral("platformRefreshQrButton"));
  _btn_refresh->setIcon(themed_svg_icon(QStringLiteral("refresh.svg"), _theme.accent, 28));
  _btn_refresh->setIconSize(QSize(28, 28));
  _btn_refresh->setFixedSize(56, 56);
  _btn_refresh->setCursor(Qt::PointingHandCursor);
  _btn_refresh->setToolTip(QStringLiteral("刷新二维码"));
  _btn_refresh->setAccessibleName(QStringLiteral("刷新二维码"));
  _btn_refresh->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 28px; background: ") +
                              _theme.overlay_bg + QStringLiteral("; }QToolButton:hover { background: ") +
                              _theme.overlay_hover_bg + QStringLiteral("; }"));
  // Centres the button by hand: (220 - 56) / 2 = 82 pixels from the left and from the top. This
  // relies on both sizes having been fixed above.
  _btn_refresh->move((_qr_label->width() - 56) / 2, (_qr_label->height() - 56) / 2);
  connect(_btn_refresh, &QToolButton::clicked, this, guarded("refresh_qr", [this] { on_refresh_qr(); }));

  _btn_logout = new QPushButton(QStringLiteral("退出登录"), this);
  _btn_logout->setObjectName(QStringLiteral("platformLogoutButton"));
  _btn_logout->setToolTip(LOGOUT_TOOLTIP);
  connect(_btn_logout, &QPushButton::clicked, this, guarded("logout", [this] { on_logout(); }));
  _btn_revoke_consent = new QPushButton(QStringLiteral("撤回歌单数据访问"), this);
  _btn_revoke_consent->setObjectName(QStringLiteral("platformRevokeConsentButton"));
  _btn_revoke_consent->setToolTip(REVOKE_TOOLTIP);
  connect(_btn_revoke_consent, &QPushButton::clicked, this, guarded("revoke_consent", [this] { on_revoke_consent(); }));
  _btn_clear_consent = new QPushButton(QStringLiteral("清除本机同意记录"), this);
  _btn_clear_consent->setObjectName(QStringLiteral("platformClearConsentButton"));
  _btn_clear_consent->setToolTip(
      QStringLiteral("删除本机保存的该平台同意记录；下次读取歌单会重新询问，不"
                     "影响已导入的歌单和曲目。"));
  connect(_btn_clear_consent, &QPushButton::clicked, this, guarded("clear_consent", [this] { on_clear_consent(); }));
  _btn_close = new QPushButton(QStringLiteral("关闭"), this);
  _btn_close->setObjectName(QStringLiteral("platformCloseButton"));
  connect(_btn_close, &QPushButton::clicked, this, guarded("close", [this] { on_close(); }));

  // These widgets join no layout and would appear at the top left corner with the dialog if they
  // were not hidden explicitly. They still carry state: the address field feeds the provider, the
  // hint text is read back by _render_challenge, and the login button's enabled flag answers
  // can_relogin.
  for (QWidget* hidden :
       std::initializer_list<QWidget*>{_btn_login, _btn_refresh, _hint_label, _service_label, _quality_hint_label,
                                       _base_url_label, _base_url_edit, _btn_probe})
    hidden->hide();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  auto* platform_row = new QHBoxLayout;
  platform_row->addWidget(_platform_tabs);
  platform_row->addStretch();
  layout->addLayout(platform_row);
  layout->addWidget(_status_label);
  auto* quality_row = new QHBoxLayout;
  quality_row->addWidget(_quality_label);
  quality_row->addWidget(_quality_combo);
  quality_row->addStretch();
  layout->addLayout(quality_row);
  layout->addWidget(_qr_label, 0, Qt::AlignHCenter);
  layout->addWidget(_qr_status_label);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(_btn_logout);
  buttons->addWidget(_btn_revoke_consent);
  buttons->addWidget(_btn_clear_consent);
  buttons->addStretch();
  buttons->addWidget(_btn_close);
  layout->addLayout(buttons);

  // These three write to the widgets made above, so they must stay behind the construction code.
  _apply_quality_row();
  _apply_service_visibility();
  _refresh();
}

PlatformAccountDialog::~PlatformAccountDialog() {
  // A start still running on a worker keeps its own reference to the manager;
  // nothing of the dialog is delivered to once the host sees its owner gone.
  _timer->stop();
  // Hiding on the way out takes the focus from the address field and ends its editing, when
  // only the QDialog part of this object is left to receive it.
  disconnect(_base_url_edit, nullptr, this, nullptr);
}

// ---- Read-only state
// ------------------------------------------------------------------------------

QString PlatformAccountDialog::status_text() const { return written_text(*_status_label); }
QString PlatformAccountDialog::qr_state_text() const { return written_text(*_qr_status_label); }
QString PlatformAccountDialog::hint_text() const { return written_text(*_hint_label); }
// Returns what the field holds, only trimmed. The normalized form that a provider is built with
// comes from _read_base_url.
QString PlatformAccountDialog::base_url() const { return _base_url_edit->text().trimmed(); }

// The level id is stored as item data, apart from the label on display. An empty combo gives an
// invalid variant, which the type check turns into an empty string.
QString PlatformAccountDialog::quality_value() const {
  const QVariant data = _quality_combo->currentData();
  return data.typeId() == QMetaType::QString ? data.toString() : QString();
}

QStringList PlatformAccountDialog::quality_options() const {
  QStringList out;
  for (int i = 0; i < _quality_combo->count(); ++i) {
    const QVariant data = _quality_combo->itemData(i);
    if (data.typeId() == QMetaType::QString) out << data.toString();
  }
  return out;
}

// Asks for the explicit hidden flag instead of isVisible(), which would be false for each child as
// long as the dialog itself is not on screen.
bool PlatformAccountDialog::quality_visible() const { return !_quality_combo->isHidden(); }
bool PlatformAccountDialog::can_relogin() const { return _btn_login->isEnabled(); }

// ---- Quality, service controls, status
// --------------------------------------------------------------

namespace {

// Holds the "rebuilding the combo" flag for its scope, also when a step throws.
class LoadingQuality {
 public:
  explicit LoadingQuality(bool& flag) : flag_(flag) { flag_ = true; }
  // Writes false instead of restoring the earlier value, so two guards must not be nested: the
  // inner one would lift the outer one's protection. The callers here hold one at a time.
  ~LoadingQuality() { flag_ = false; }
  LoadingQuality(const LoadingQuality&) = delete;
  LoadingQuality& operator=(const LoadingQuality&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// Rebuilds the quality row for the current platform, so _platform has to be set before the call. A
// platform without quality levels loses the row, the items and the remembered level.
void PlatformAccountDialog::_apply_quality_row() {
  const QStringList values = platform::quality_values_for(_platform);
  _quality_label->setVisible(!values.isEmpty());
  _quality_combo->setVisible(!values.isEmpty());
  _quality_hint_label->hide();
  if (values.isEmpty()) {
    {
      // clear() changes the current index and would otherwise reach _on_quality_changed.
      LoadingQuality guard(_loading_quality);
      _quality_combo->clear();
    }
    _quality_current.clear();
    _quality_hint_label->clear();
    return;
  }
  _quality_combo->setToolTip(QUALITY_HINT_TEXT);
  _quality_hint_label->setText(QUALITY_HINT_TEXT);
  const QString current = platform::load_quality(_platform, _config_path);
  // Keeps the level as stored, even if the list does not offer it. It serves as the old value in
  // the log and as the row to return to when a save fails.
  _quality_current = current;
  int index = values.indexOf(current);
  // If the list were auto, standard, exhigh and lossless and the stored level were higher, indexOf
  // would give -1 and the default level's row would be shown. That fallback is not saved. Should
  // the default be missing as well, -1 leaves the combo without a selection.
  if (index < 0) index = values.indexOf(platform::DEFAULT_QUALITY);
  _set_loading_quality_items(values, index);
}

// Must be given an index into the same list, because the rows are added in the order of values.
// The guard covers the whole refill, including the final selection, so none of it is saved as a
// user's choice.
void PlatformAccountDialog::_set_loading_quality_items(const QStringList& values, int index) {
  LoadingQuality guard(_loading_quality);
  _quality_combo->clear();
  const auto tips = QUALITY_TOOLTIPS().find(_platform);
  for (const QString& level : values) {
    const auto label = platform::QUALITY_LABELS.find(level);
    // A level without a label is shown by its id; the id is stored as item data in both cases.
    _quality_combo->addItem(label != platform::QUALITY_LABELS.end() ? label->second : level, level);
    if (tips != QUALITY_TOOLTIPS().end()) {
      const auto tip = tips->second.find(level);
      if (tip != tips->second.end() && !tip->second.isEmpty())
        _quality_combo->setItemData(_quality_combo->count() - 1, tip->second, Qt::ToolTipRole);
    }
  }
  _quality_combo->setCurrentIndex(index);
}

void PlatformAccountDialog::_on_quality_changed(int index) {
  // Ignores changes made by the code itself and platforms that have no quality setting.
  if (_loading_quality || !platform::QUALITY_PLATFORMS.contains(_platform)) return;
  const QVariant data = _quality_combo->itemData(index);
  // Also covers index -1, which an emptied combo reports: itemData then returns an invalid variant
  // and the type check ends the call.
  if (data.typeId() != QMetaType::QString || !platform::QUALITY_VALUES.contains(data.toString())) return;
  const QString chosen = data.toString();
  try {
    const QString previous =
        _quality_current.isEmpty() ? platform::load_quality(_platform, _config_path) : _quality_current;
    log().info("UI 点击: 下载音质 %s %s -> %s", _platform, previous, chosen);
    try {
      platform::save_quality(_platform, chosen, _config_path);
      // Set only once the save has returned, so in the handler below it still names the old level.
      // With standard stored and lossless picked, a failing save leaves standard here and the
      // combo goes back to that row.
      _quality_current = chosen;
    } catch (const std::system_error& e) {
      // The choice was not stored: the drop-down goes back to what is stored,
      // so it never shows a level the downloads would not use.
      log().warning(
          "下载音质保存失败（已恢复为已保存的音质）: platform=%s "
          "quality=%s error=%s",
          _platform, chosen, platform::redact(exception_text(e)));
      const QStringList values = platform::quality_values_for(_platform);
      int back = values.indexOf(_quality_current);
      if (back < 0) back = values.indexOf(platform::DEFAULT_QUALITY);
      {
        // Without the guard, going back to the old row would count as a new choice and trigger
        // another save.
        LoadingQuality guard(_loading_quality);
        _quality_combo->setCurrentIndex(back);
      }
      warning(this, QStringLiteral("保存失败"),
              QStringLiteral("下载音质保存失败：") + platform::redact(exception_text(e)));
    }
  } catch (const std::exception& e) {
    log().exception("下载音质处理失败: %s", platform::redact(exception_text(e)));
  }
}

// Hides the address and service controls whatever the platform is. Their texts and enabled flags
// are still kept up to date by the login and probe paths.
void PlatformAccountDialog::_apply_service_visibility() {
  _base_url_label->hide();
  _base_url_edit->hide();
  _btn_probe->hide();
  _service_label->hide();
}

// Rewrites the labels and buttons from the credential store, with one branch each for an
// unreadable store, no credential and a stored credential. It overwrites the status, hint and QR
// texts in most cases, so callers with a message of their own set it after this call.
void PlatformAccountDialog::_refresh() {
  QString label = platform_label_of(_platform);
  std::optional<platform::PlatformCredential> credential;
  try {
    credential = _store.load(_platform);
  } catch (const std::system_error&) {
    log().exception("平台凭据读取失败（对话框显示未知态）");
    set_wrapped_text(*_status_label, QStringLiteral("读取登录状态失败"));
    _status_label->setToolTip(QStringLiteral("凭据文件读取失败，详见诊断日志。"));
    // Without a readable credential the dialog cannot tell whether there is a login to end, so
    // logout is disabled. The consent buttons keep their earlier state because this branch returns
    // before touching them.
    _btn_logout->setEnabled(false);
    _btn_logout->setToolTip(QStringLiteral("凭据读取失败，暂不可退出"));
    return;
  }
  if (!credential) {
    // An expiry notice needs a stored login to refer to, so it ends once the credential is gone.
    _expired_notice = false;
    set_wrapped_text(*_status_label, label + QStringLiteral(" · 未登录"));
    _status_label->setToolTip(LOGIN_TOOLTIP_HEAD +
                              (_has_local_service ? QStringLiteral("（首次约 5 秒启动内置服务）") : QString()) +
                              QStringLiteral("；扫码成功后自动登录并关闭本页。"));
    if (_has_local_service) {
      set_wrapped_text(*_hint_label, HINT_LOCAL);
      _hint_label->setToolTip(HINT_LOCAL_TIP);
    } else {
      set_wrapped_text(*_hint_label, QStringLiteral("打开即显示二维码；用手机小宇宙 App 扫码并确认登录。"));
      _hint_label->setToolTip(
          QStringLiteral("小宇宙直连官方接口，不需要本地服务。登录后可在「导入"
                         "歌单」里选择订阅播客，默认只导入最近 30 集。"));
    }
    set_wrapped_text(*_qr_label, QStringLiteral("正在准备二维码…"));
    set_wrapped_text(*_qr_status_label, QStringLiteral("未开始登录"));
    _btn_logout->setEnabled(false);
    _btn_logout->setToolTip(QStringLiteral("当前未登录，无需退出"));
    _btn_revoke_consent->setEnabled(false);
    _btn_revoke_consent->setToolTip(QStringLiteral("当前未登录，无需撤回数据访问同意"));
    bool any = false;
    try {
      // Records can outlast the login they were made for, so clearing stays possible while signed
      // out. An unreadable consent store counts as having no records.
      any = platform::ConsentStore().has_any(_platform);
    } catch (const std::system_error&) {
      any = false;
    }
    _btn_clear_consent->setEnabled(any);
    _btn_clear_consent->setToolTip(any ? QStringLiteral("删除本机保存的该平台全部同意记录（含旧账号）")
                                       : NO_RECORD_TOOLTIP);
    return;
  }
  // The name shown falls back in steps: the nickname, then the user id, then a plain "connected"
  // text. An empty nickname with user id 123 shows 123.
  const QString identity = credential->nickname.isEmpty() ? credential->user_id : credential->nickname;
  label = platform_label_of(credential->platform);
  const QString who = identity.isEmpty() ? QStringLiteral("已连接") : identity;
  _btn_logout->setEnabled(true);
  _btn_logout->setToolTip(LOGOUT_TOOLTIP);
  // The credential is still in the store when the platform reports it as expired, so this flag,
  // set by _begin_login_body, is what separates the two displays.
  if (_expired_notice) {
    set_wrapped_text(*_status_label, label + QStringLiteral(" · 登录已过期"));
    _status_label->setToolTip(QStringLiteral("正在自动获取新二维码，请用手机重新扫码。"));
    set_wrapped_text(*_hint_label, QStringLiteral("登录已过期：正在自动获取新二维码，请用手机重新扫码。"));
    set_wrapped_text(*_qr_label, QStringLiteral("正在刷新二维码…"));
    set_wrapped_text(*_qr_status_label, QStringLiteral("登录已过期"));
  } else {
    const QString uid = credential->user_id.isEmpty() ? QStringLiteral("-") : credential->user_id;
    const QString account = QStringLiteral("账号 ") + who + QStringLiteral("（UID ") + uid +
                            QStringLiteral(
                                "），登录态保存在本机（仅当前用户可读）。「导入歌单」可"
                                "拉取账号歌单。");
    set_wrapped_text(*_status_label, label + QStringLiteral(" · 已登录 · ") + who);
    // The account text contains a nickname, which can hold any characters, so it goes through
    // plain_tooltip.
    _status_label->setToolTip(plain_tooltip(account));
    set_wrapped_text(*_hint_label, QStringLiteral("已登录：") + who +
                                       QStringLiteral("。可直接关闭本页去「导入歌单」；要换账"
                                                      "号请点「退出登录」后重新扫码。"));
    _hint_label->setToolTip(plain_tooltip(account));
    set_wrapped_text(*_qr_label, QStringLiteral("✓"));
    set_wrapped_text(*_qr_status_label, QStringLiteral("已登录，无需扫码"));
  }
  _refresh_consent_buttons(credential);
}

// The two buttons follow different rules: revoking needs a GRANTED record for this very account,
// while clearing needs just some record for the platform. With a record from another account only,
// clear is enabled and revoke is not.
void PlatformAccountDialog::_refresh_consent_buttons(const std::optional<platform::PlatformCredential>& credential) {
  const QString platform_id = credential ? credential->platform : _platform;
  const QString account_ref = platform::account_ref_from_credential(credential);
  bool any = false;
  std::optional<platform::ConsentRecord> record;
  try {
    const platform::ConsentStore consents;
    any = consents.has_any(platform_id);
    if (!account_ref.isEmpty()) record = consents.consent_for(platform_id, account_ref);
  } catch (const std::system_error&) {
    // A failed read resets both values, so a result obtained before the exception cannot enable a
    // button.
    any = false;
    record.reset();
  }
  if (account_ref.isEmpty()) {
    _btn_revoke_consent->setEnabled(false);
    _btn_revoke_consent->setToolTip(QStringLiteral("当前账号无法标识，无需撤回"));
  } else if (record && record->state == platform::ConsentState::GRANTED) {
    _btn_revoke_consent->setEnabled(true);
    _btn_revoke_consent->setToolTip(REVOKE_TOOLTIP);
  } else {
    _btn_revoke_consent->setEnabled(false);
    _btn_revoke_consent->setToolTip(QStringLiteral("当前未同意读取歌单，无需撤回"));
  }
  _btn_clear_consent->setEnabled(any);
  _btn_clear_consent->setToolTip(any ? QStringLiteral("删除本机保存的该平台全部同意记录（含其他账号）；下"
                                                      "次读取歌单会重新询问，不影响已导入的歌单和曲目。")
                                     : NO_RECORD_TOOLTIP);
}

// ---- Login flight, service start, login start
// -----------------------------------------------------

void PlatformAccountDialog::_invalidate_login_flight(const QString& reason) {
  const int old_generation = _login_flight.generation;
  // Raising the number makes waiting callbacks stale: one that noted 3 finds 4 and returns. The
  // timer is not touched here, so the callers clear _polling and stop it themselves.
  ++_login_flight.generation;
  _login_flight.pending = false;
  log().info("平台登录代际失效: reason=%s old_generation=%d new_generation=%d", reason, old_generation,
             _login_flight.generation);
}

void PlatformAccountDialog::_cancel_provider_login() {
  if (!_provider) return;
  try {
    _provider->cancel_login();
  } catch (const std::exception& e) {
    // Logged and dropped, because the callers are about to restart, switch or log out and must go
    // on even if the old session cannot be cancelled.
    log().info("取消平台登录会话失败（忽略）: %s", type_name(e));
  }
}

bool PlatformAccountDialog::_stored_login() const {
  try {
    return _store.load(_platform).has_value();
  } catch (const std::system_error&) {
    // An unreadable store counts as signed out, so opening the dialog or switching platform still
    // leads to a login attempt.
    return false;
  }
}

void PlatformAccountDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show may start a login; a later hide and show leaves the dialog as it is.
  if (_auto_started) return;
  _auto_started = true;
  if (_stored_login()) return;
  log().info("平台登录: 打开对话框，自动开始扫码");
  // Starting from a timer lets the show event finish first. The dialog may be closed within those
  // 50 ms, hence the check of _closing.
  QTimer::singleShot(50, this, guarded("first_show", [this] {
                       if (_closing) return;
                       _begin_login(false);
                     }));
}

void PlatformAccountDialog::on_login() {
  log().info("UI 点击: 平台登录");
  _begin_login(false);
}

// The old attempt has to be ended first: _begin_login ignores a call while _polling or pending is
// set. Passing force skips the check of the stored login and asks for a new code.
void PlatformAccountDialog::on_refresh_qr() {
  log().info("UI 点击: 刷新二维码");
  _invalidate_login_flight(QStringLiteral("manual_refresh"));
  _polling = false;
  _timer->stop();
  _cancel_provider_login();
  _begin_login(true);
}

// The single entry for login attempts. It refuses to run beside another one: pending covers the
// service start and _polling covers the wait for the scan.
void PlatformAccountDialog::_begin_login(bool force, bool automatic) {
  if (_closing) return;
  if (_polling) {
    log().info("平台登录已在进行中（generation=%d），忽略重复触发", _login_flight.generation);
    return;
  }
  if (_login_flight.pending) {
    log().info("平台登录已在进行中（服务启动中，generation=%d），忽略重复触发", _login_flight.generation);
    return;
  }
  // An attempt started by the user gets fresh retry budgets. An automatic one keeps the counts,
  // otherwise the limit of one automatic refresh in _auto_refresh_qr would never be reached.
  if (!automatic) {
    _auto_refresh_count = 0;
    _busy_retry_count = 0;
  }
  // The number is handed down through the service start, so that each step can tell whether this
  // attempt is still the current one.
  const int generation = _login_flight.claim();
  log().info("平台登录发起: platform=%s generation=%d force=%s auto=%s", _platform, generation, py_bool(force),
             py_bool(automatic));
  if (!_has_local_service) {
    _begin_login_now(force, generation);
    return;
  }
  _ensure_service_then([this, force, generation] { _begin_login_now(force, generation); }, generation);
}

// Runs then at once if no service has to be started, otherwise after the worker has reported
// success. After a failure or a stale result then is not called at all. Login passes its
// generation; the probe passes none, as it belongs to no login attempt.
void PlatformAccountDialog::_ensure_service_then(std::function<void()> then, std::optional<int> generation) {
  if (!_has_local_service) {
    set_wrapped_text(*_service_label, QStringLiteral("无需本地服务"));
    _btn_login->setEnabled(true);
    _btn_probe->setEnabled(true);
    then();
    return;
  }
  if (_provider_is_injected) {
    then();
    return;
  }
  // The address is read here, on the dialog's side, because the job on the worker must not touch
  // widgets.
  const QString preferred = _base_url_edit->text().trimmed();
  set_wrapped_text(*_service_label, QStringLiteral("内置服务：启动中…（首次约 5 秒）"));
  _btn_login->setEnabled(false);
  _btn_probe->setEnabled(false);
  _btn_probe->setToolTip(QStringLiteral("内置服务启动中，稍后即可检测"));
  // Remembers the platform the start was made for. For a probe, which has no generation, this is
  // what exposes a result that arrives after a platform switch.
  const QString started_for = _platform;
  // The job holds its own reference to the manager, so the start may outlive
  // the dialog.
  const ServicePtr service = _service;
  // The job captures the manager and the address by value and nothing of the dialog. Its two
  // results travel as a list, with ok at index 0 and the address or reason at index 1, and on_done
  // has to read them in that order.
  Operation op{QStringLiteral("ensure_running"), [service, preferred](TaskCall&) {
                 const auto [ok, info] = service->ensure_running(preferred);
                 return QVariant(QVariantList{ok, info});
               }};
  RunOptions run;
  run.callbacks.on_done = [this, then, started_for, generation](const QVariant& result) {
    const QVariantList pair = result.toList();
    _service_ready(pair.value(0).toBool(), pair.value(1).toString(), then, started_for, generation);
  };
  run.callbacks.on_failed = [this, then, started_for, generation](const QString& error) {
    // A job that failed outright takes the same path as a service that reported failure, with the
    // error text as the reason.
    _service_ready(false, error, then, started_for, generation);
  };
  _task_host->run(QStringLiteral("启动平台服务"), std::move(op), std::move(run));
}

// Checks first whether the result still matters, before it changes any widget. A result is dropped
// when the dialog is closing, the generation has moved on, the claim has ended or the platform
// differs.
void PlatformAccountDialog::_service_ready(bool ok, const QString& info, const std::function<void()>& then,
                                           const QString& started_for, std::optional<int> generation) {
  if (_closing) return;
  // Example: a start claimed as generation 2 finishes after a logout has raised the number to 3;
  // its result is dropped and the login does not continue.
  if (generation && *generation != _login_flight.generation) {
    log().info("丢弃过期服务回调: generation=%d 当前=%d", *generation, _login_flight.generation);
    return;
  }
  if (generation && !_login_flight.pending) {
    log().info("丢弃过期服务回调: pending=False（登录代际已失效）");
    return;
  }
  if (!started_for.isEmpty() && started_for != _platform) {
    log().info("丢弃过期服务回调: 发起平台=%s 当前=%s", started_for, _platform);
    return;
  }
  _btn_probe->setEnabled(true);
  if (!ok) {
    const QString reason = platform::redact(info);
    _btn_login->setEnabled(true);
    _btn_probe->setToolTip(QStringLiteral("服务不可用：检查地址或诊断日志"));
    set_wrapped_text(*_service_label, QStringLiteral("内置服务：不可用（") + reason + QStringLiteral("）"));
    set_wrapped_text(*_hint_label,
                     QStringLiteral("内置服务启动失败：可在地址栏填写已部署的 api-enhanced 地址后重试。"));
    _hint_label->setToolTip(plain_tooltip(reason));
    // The address controls and the hint are hidden, so the service's own reason (which names the
    // way out, such as the setting to fill in) is shown under the QR area, and the stale
    // "preparing" text gives way to the retry button.
    const QString failed = QStringLiteral("无法启动本地 API 服务");
    _show_manual_refresh(failed, failed + QLatin1Char('\n') + reason);
    log().error("内置服务不可用: %s", reason);
    // Ends the claim here because _begin_login_now, which does so on the success path, is not
    // reached after a failed start.
    if (generation) _login_flight.release(*generation);
    return;
  }
  QString shown = _base_url_edit->text().trimmed();
  while (shown.endsWith(QLatin1Char('/'))) shown.chop(1);
  if (info != shown) {
    // The service may have come up at another address than the one asked for. The field has to
    // show the real one before then() runs, because _ensure_provider reads the address from it.
    _base_url_edit->setText(info);
    _persist_base_url(info, started_for.isEmpty() ? _platform : started_for);
  }
  set_wrapped_text(*_service_label, QStringLiteral("内置服务：已就绪（") + info + QStringLiteral("）"));
  _btn_login->setEnabled(true);
  _btn_probe->setToolTip(PROBE_TOOLTIP);
  log().info("内置服务就绪: %s", platform::redact_url(info));
  then();
}

void PlatformAccountDialog::_begin_login_now(bool force, std::optional<int> generation) {
  // Tested again because this method is a callback of the service start; a stale attempt must not
  // build a provider or ask for a code.
  if (generation && *generation != _login_flight.generation) {
    log().info("丢弃过期登录回调: generation=%d 当前=%d", *generation, _login_flight.generation);
    return;
  }
  // Ends the claim on each way out of the body, early returns and exceptions included. After a
  // successful start _polling is already true by then and takes over the refusal of a second
  // attempt.
  struct Release {
    PlatformAccountDialog* self;
    std::optional<int> generation;
    ~Release() {
      if (generation) self->_login_flight.release(*generation);
    }
  } release{this, generation};
  _begin_login_body(force);
}

// Returns null after the error has already been shown, so callers just return. An unusable address
// arrives as invalid_argument, a configuration that cannot be read as system_error.
ProviderPtr PlatformAccountDialog::_provider_or_config_error() {
  try {
    return _ensure_provider();
  } catch (const std::invalid_argument& e) {
    _config_error(exception_text(e));
  } catch (const std::system_error& e) {
    _config_error(QStringLiteral("读取配置失败: ") + platform::redact(exception_text(e)));
  }
  return nullptr;
}

// Wraps a provider call that yields a login state. An empty result means _login_failed has already
// updated the dialog and the caller must stop. The prefix goes only to errors that are not a
// PlatformError, giving texts such as "prefix OSError: message".
std::optional<LoginState> PlatformAccountDialog::_login_call(const QString& prefix,
                                                             const std::function<LoginState()>& call) {
  try {
    return call();
  } catch (const PlatformError& e) {
    _login_failed(e);
  } catch (const std::exception& e) {
    _login_failed(PlatformError(prefix + type_name(e) + QStringLiteral(": ") + exception_text(e)));
  }
  return std::nullopt;
}

void PlatformAccountDialog::_begin_login_body(bool force) {
  const ProviderPtr provider = _provider_or_config_error();
  if (!provider) return;
  _qr_retryable = false;
  _btn_refresh->hide();
  // Login and address stay locked while the attempt runs. _finish, _show_manual_refresh and
  // _config_error are the places that unlock them again.
  _btn_login->setEnabled(false);
  _base_url_edit->setEnabled(false);
  _qr_label->clear();
  set_wrapped_text(*_qr_label, QStringLiteral("正在获取二维码…"));
  set_wrapped_text(*_qr_status_label, QStringLiteral("正在获取二维码…"));
  // Without force the provider is asked first whether the stored login still holds, which can end
  // the attempt without a scan.
  if (!force) {
    const std::optional<LoginState> status =
        _login_call(QStringLiteral("登录态校验异常: "), [&] { return provider->login_status(); });
    if (!status) return;
    const LoginState current = *status;
    if (current == LoginState::LOGGED_IN) {
      _finish(LoginState::LOGGED_IN, QStringLiteral("已登录，无需重复扫码"));
      return;
    }
    if (current == LoginState::EXPIRED) {
      // The flag must be set before _refresh, which picks the expired display from it. The two
      // texts follow after _refresh, as it would overwrite them.
      _expired_notice = true;
      _refresh();
      set_wrapped_text(*_qr_status_label, QStringLiteral("登录已过期，正在获取新二维码…"));
      set_wrapped_text(*_hint_label, QStringLiteral("登录已过期：请用手机重新扫码登录。"));
      log().info("平台登录态已过期，转入重新扫码");
    }
    // Any state other than LOGGED_IN ends up here, so login_start is called with force set to true
    // on both routes.
    force = true;
  }
  _try_login_start(provider, force);
}

// Asks the provider for a login challenge and moves on to polling. While an earlier session is
// still busy, the method schedules itself again through a timer instead of blocking.
void PlatformAccountDialog::_try_login_start(const ProviderPtr& provider, bool force) {
  platform::LoginChallenge challenge;
  try {
    challenge = provider->login_start(force);
  } catch (const platform::PlatformSessionBusyError&) {
    // Attempts 1, 2 and 3 wait 1000, 1500 and 2000 ms; the fourth busy answer in a row gives up
    // and shows the refresh button. The count lives in a member because each retry is a separate
    // call.
    const int n = ++_busy_retry_count;
    log().warning("平台登录遇到会话忙（409）: attempt=%d/4", n);
    if (n >= 4) {
      _show_manual_refresh(QStringLiteral("登录未完成"),
                           QStringLiteral("上一个扫码会话正在确认，请点中间刷新按钮后重试"));
      log().error("平台登录会话忙重试耗尽: HTTP 409, attempts=%d", n);
      return;
    }
    const QString text =
        QStringLiteral("上一个扫码会话正在确认，请稍候…（第 ") + QString::number(n) + QStringLiteral("/4 次）");
    set_wrapped_text(*_qr_status_label, text);
    log().info("平台登录 409 退避重试: %s", text);
    const int noted = _login_flight.generation;
    // Index n - 1 picks the delay, and the cap at 2 keeps it inside the three entries.
    static constexpr int DELAYS[] = {1000, 1500, 2000};
    // The retry holds its own reference to the provider and notes the generation, so a switch or
    // manual refresh during the wait makes it return without a request.
    QTimer::singleShot(DELAYS[std::min(n - 1, 2)], this, [this, noted, provider, force] {
      try {
        if (noted != _login_flight.generation) {
          log().info("丢弃过期 409 重试: generation=%d 当前=%d", noted, _login_flight.generation);
          return;
        }
        if (_closing) return;
        _try_login_start(provider, force);
      } catch (const std::exception& e) {
        log().exception("平台登录重试失败: %s", platform::redact(exception_text(e)));
      }
    });
    return;
  } catch (const PlatformError& e) {
    _login_failed(e);
    return;
  } catch (const std::exception& e) {
    _login_failed(
        PlatformError(QStringLiteral("登录异常: ") + type_name(e) + QStringLiteral(": ") + exception_text(e)));
    return;
  }
  // The busy limit counts consecutive answers, so a challenge that was obtained resets it.
  _busy_retry_count = 0;
  if (challenge.kind == QLatin1String("already_logged_in")) {
    _finish(LoginState::LOGGED_IN, QStringLiteral("已登录，无需重复扫码"));
    return;
  }
  _render_challenge(challenge);
  _start_polling();
}

QString PlatformAccountDialog::_read_base_url() const {
  return platform::normalize_base_url(_base_url_edit->text(), _platform);
}

// A failed save is logged and nothing more: the address remains in the field and the login can go
// on with it. An empty target means the current platform.
void PlatformAccountDialog::_persist_base_url(const QString& url, const QString& target) {
  const QString platform_id = target.isEmpty() ? _platform : target;
  try {
    platform::save_base_url(url, _config_path, platform_id);
  } catch (const std::system_error& e) {
    log().warning("接口地址保存失败: %s", platform::redact(exception_text(e)));
  }
}

// Saves the address on each call and reuses the provider as long as its address matches the field.
// An address that cannot be normalized throws before anything is saved or built, and
// _provider_or_config_error turns that into a message.
ProviderPtr PlatformAccountDialog::_ensure_provider() {
  const QString base = _read_base_url();
  _persist_base_url(base);
  if (_provider_is_injected) return _provider;
  // A provider is tied to one address, so a changed field leads to a new provider instead of an
  // update of the old one.
  if (!_provider || _provider->base_url() != base) {
    const AccountProviderFactory factory = provider_factory_seam().get();
    _provider = factory ? factory(_platform, base, _store) : platform::create_provider(_platform, base, _store);
    log().info("平台 provider 已创建: platform=%s base_url=%s", _platform, platform::redact_url(base));
  }
  return _provider;
}

void PlatformAccountDialog::_on_base_url_edited() {
  QString url;
  try {
    url = _read_base_url();
  } catch (const std::invalid_argument& e) {
    // An invalid address stays in the field without being saved, so the user can go on correcting
    // it. No dialog pops up here, as losing focus is enough to get to this point.
    log().warning("api-enhanced 地址无效（未保存）: %s", platform::redact(exception_text(e)));
    return;
  }
  _persist_base_url(url);
  set_wrapped_text(*_hint_label, QStringLiteral("已保存接口地址：") + url);
}

// ---- QR display, polling, outcome
// -------------------------------------------------------------------

void PlatformAccountDialog::_render_challenge(const platform::LoginChallenge& challenge) {
  // Tries three forms in turn: a code drawn locally from the text, the image delivered with the
  // challenge, and finally the login address as text. Each failure is logged and leads on to the
  // next form.
  _qr_label->clear();
  bool drawn = false;
  const auto show = [&](const QPixmap& pixmap) {
    // Scaled to fit 200 by 200 with its proportions kept, which leaves a margin of 10 pixels on
    // each side of a square code in the 220 pixel label.
    _qr_label->setPixmap(pixmap.scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    drawn = true;
  };
  if (!challenge.qr_text.isEmpty()) {
    try {
      const QImage image = qr_image(challenge.qr_text);
      const QPixmap pixmap = QPixmap::fromImage(image);
      if (!pixmap.isNull())
        show(pixmap);
      else
        log().warning("二维码本地渲染失败（QPixmap 无法解析）");
    } catch (const std::exception& e) {
      log().warning("二维码本地渲染失败（退化为链接）: %s", type_name(e));
    }
  }
  if (!drawn && !challenge.image_url.isEmpty()) {
    try {
      const QByteArray bytes = platform::decode_qr_image(challenge.image_url);
      QPixmap pixmap;
      if (pixmap.loadFromData(bytes))
        show(pixmap);
      else
        log().warning("二维码图片加载失败（QPixmap 无法解析）");
    } catch (const std::invalid_argument& e) {
      log().warning("二维码图片解码失败（退化为链接）: %s", exception_text(e));
    }
  }
  if (!drawn) {
    set_wrapped_text(*_qr_label, challenge.url.isEmpty() ? QStringLiteral("二维码不可用，请刷新") : challenge.url);
    // Nothing could be drawn, so the user gets the refresh button at once, although polling still
    // starts and the address in the label can be used.
    _btn_refresh->show();
    _qr_retryable = true;
  }
  if (!challenge.message.isEmpty()) {
    const QString hint = written_text(*_hint_label).trimmed();
    // A hint that speaks of expiry is kept and the platform's message is added after it; any other
    // hint is replaced.
    if (!hint.isEmpty() && hint.contains(QStringLiteral("过期")))
      set_wrapped_text(*_hint_label, hint + QStringLiteral("｜") + challenge.message);
    else
      set_wrapped_text(*_hint_label, challenge.message);
  }
  set_wrapped_text(*_qr_status_label, platform::state_label(LoginState::QR_WAITING));
  if (drawn) {
    _btn_refresh->hide();
    // Paints the code immediately instead of waiting for the next pass of the event loop.
    _qr_label->repaint();
  }
  log().info("平台二维码已显示: kind=%s expires_in_s=%d", challenge.kind, challenge.expires_in_s);
}

void PlatformAccountDialog::_start_polling() {
  // Uses a monotonic clock, so changing the system time cannot shorten or extend the wait.
  // Dividing by 1000.0 keeps fractions: 1500 ms adds 1.5 s.
  _deadline = platform::api::monotonic_s() + _total_timeout_ms / 1000.0;
  _polling = true;
  // An empty last state differs from every real one, so the first poll is always logged as a
  // change from "-".
  _last_poll_state.reset();
  _timer->start();
  log().info("平台登录轮询开始: interval_ms=%d timeout_ms=%d", _poll_interval_ms, _total_timeout_ms);
}

// One timer tick: checks the deadline, asks the provider and acts on the state. The two waiting
// states only update the text and leave the timer running.
void PlatformAccountDialog::_poll_once() {
  try {
    // Covers a tick that arrives after polling has ended or the provider has been dropped by a
    // platform switch.
    if (!_polling || !_provider) return;
    if (platform::api::monotonic_s() >= _deadline) {
      _auto_refresh_qr(QStringLiteral("登录等待超时，正在自动刷新二维码…"));
      return;
    }
    const std::optional<LoginState> polled =
        _login_call(QStringLiteral("登录轮询异常: "), [&] { return _provider->login_poll(); });
    // The failure has already been shown, and _login_failed has stopped the timer by way of
    // _show_manual_refresh.
    if (!polled) return;
    const LoginState state = *polled;
    if (_last_poll_state != state) {
      log().info("平台登录状态变化: %s -> %s",
                 _last_poll_state ? platform::to_text(*_last_poll_state) : QStringLiteral("-"),
                 platform::to_text(state));
      _last_poll_state = state;
    }
    switch (state) {
      case LoginState::LOGGED_IN: _finish(state, QStringLiteral("扫码登录成功")); break;
      case LoginState::QR_SCANNED:
      case LoginState::QR_WAITING:
        set_wrapped_text(*_qr_status_label, platform::state_label(state) + QStringLiteral("…"));
        break;
      case LoginState::EXPIRED: _auto_refresh_qr(); break;
      case LoginState::LOGGED_OUT: _finish(state, QStringLiteral("登录已取消，请重新登录")); break;
    }
  } catch (const std::exception& e) {
    log().exception("平台登录轮询处理失败: %s", platform::redact(exception_text(e)));
  }
}

// Replaces a dead code by itself once, then leaves it to the user. On the first expiry the count
// goes from 0 to 1 and the automatic restart keeps it; the second expiry finds 1 and shows the
// refresh button.
void PlatformAccountDialog::_auto_refresh_qr(const QString& note_in) {
  const QString hint = _provider ? _provider->last_failure_hint() : QString();
  // A failure hint from the provider means a new code would not help by itself, so it is shown at
  // once without using up the automatic refresh.
  if (!hint.isEmpty()) {
    _show_manual_refresh(QStringLiteral("登录未完成"), hint);
    log().warning("平台登录需要人工处理（不自动刷新）: %s", hint);
    return;
  }
  if (_auto_refresh_count >= 1) {
    log().warning("平台登录自动刷新已满一次: generation=%d count=%d", _login_flight.generation, _auto_refresh_count);
    _show_manual_refresh(QStringLiteral("二维码已失效"), QStringLiteral("二维码已失效，请点中间刷新按钮重新扫码"));
    return;
  }
  // Polling has to end before the delay begins; otherwise ticks would continue on the old code and
  // _begin_login would refuse the restart.
  _polling = false;
  _timer->stop();
  ++_auto_refresh_count;
  _cancel_provider_login();
  QString note = note_in;
  int delay = 300;
  const double wait = _provider ? _provider->retry_after_s() : 0.0;
  if (wait > 0) {
    // The provider's waiting time replaces the 300 ms, capped at one minute: 12.5 s gives 12500
    // ms, 90 s gives 60000 ms.
    delay = static_cast<int>(std::min(wait, 60.0) * 1000.0);
    note += QStringLiteral("（") + QString::number(static_cast<long long>(wait)) + QStringLiteral(" 秒后自动重试）");
  }
  const QString failure = _provider ? _provider->last_failure() : QString();
  if (!failure.isEmpty()) note += QStringLiteral("｜") + failure;
  set_wrapped_text(*_qr_label, QStringLiteral("正在刷新二维码…"));
  set_wrapped_text(*_qr_status_label, note);
  log().info("平台登录自动刷新: %s（%d ms 后）", note, delay);
  // If the user refreshes, switches platform or logs out during the delay, the number changes and
  // the planned refresh is dropped.
  const int remembered = _login_flight.generation;
  QTimer::singleShot(delay, this, [this, remembered] {
    try {
      if (remembered != _login_flight.generation) {
        log().info("丢弃过期自动刷新: generation=%d 当前=%d", remembered, _login_flight.generation);
        return;
      }
      if (_closing) return;
      _begin_login(true, true);
    } catch (const std::exception& e) {
      log().exception("平台登录自动刷新失败: %s", platform::redact(exception_text(e)));
    }
  });
}

// The common end of attempts that need the user: it stops polling, unlocks login and address, and
// puts the refresh button over the emptied QR area. The label goes into the tooltips, the status
// into the line below.
void PlatformAccountDialog::_show_manual_refresh(const QString& label, const QString& status) {
  _polling = false;
  _timer->stop();
  _qr_retryable = true;
  _btn_refresh->show();
  // The button must lie on top of the QR label's content to be clickable.
  _btn_refresh->raise();
  _btn_refresh->setToolTip(plain_tooltip(label + QStringLiteral("，点击刷新二维码")));
  _btn_login->setEnabled(true);
  _base_url_edit->setEnabled(true);
  _qr_label->clear();
  _qr_label->setToolTip(plain_tooltip(label));
  set_wrapped_text(*_qr_status_label, status);
  _qr_label->repaint();
  _qr_status_label->repaint();
}

// Ends an attempt for which the platform gave a final answer. Success schedules the automatic
// close; any other state leaves the dialog open with the refresh button.
void PlatformAccountDialog::_finish(LoginState state, const QString& note) {
  _polling = false;
  _timer->stop();
  _base_url_edit->setEnabled(true);
  _btn_login->setEnabled(true);
  if (state == LoginState::LOGGED_IN) {
    _expired_notice = false;
    _qr_retryable = false;
    _btn_refresh->hide();
    set_wrapped_text(*_qr_label, QStringLiteral("✓"));
    _refresh();
    // Written after _refresh, which has just put its own text into this label.
    set_wrapped_text(*_qr_status_label, note);
    log().info("平台登录完成: %s（%.1fs 后自动关闭）", note, 0.9);
    Q_EMIT login_done(_platform);
    if (_closing) return;  // a listener ended the dialog
    // A second success replaces the earlier timer, so just one automatic close is pending at a
    // time.
    if (_auto_close_timer) _auto_close_timer->deleteLater();
    _auto_close_timer = new QTimer(this);
    _auto_close_timer->setSingleShot(true);
    _auto_close_timer->setInterval(900);
    // Closing goes through accept(), which calls the overridden done(), so it waits for running
    // jobs like a close by hand.
    connect(_auto_close_timer, &QTimer::timeout, this, guarded("auto_close", [this] { accept(); }));
    _auto_close_timer->start();
    return;
  }
  _qr_retryable = true;
  _btn_refresh->show();
  set_wrapped_text(*_qr_status_label, note);
  log().info("平台登录结束: state=%s note=%s", platform::to_text(state), note);
}

// Turns an exception into the texts on screen and always ends in the manual refresh state. The
// wording is chosen by what the description contains, so a change to those texts can change the
// branch taken.
void PlatformAccountDialog::_login_failed(const std::exception& exc) {
  const QString detail = platform::describe_error(exc);
  const QString guide = _has_local_service ? _api_setup_hint(detail) : detail;
  const QString label =
      detail.contains(QStringLiteral("二维码")) ? QStringLiteral("二维码获取失败") : QStringLiteral("登录失败");
  _show_manual_refresh(label, platform::with_unreachable_hint(detail + QStringLiteral("（点中间刷新按钮重试）"),
                                                              platform::platform_unreachable(exc)));
  if (!_has_local_service)
    set_wrapped_text(*_hint_label, QStringLiteral("登录失败：无法连接小宇宙，请检查网络后重试。"));
  else if (_platform == QLatin1String("qq") && detail.contains(QStringLiteral("二维码")))
    set_wrapped_text(*_hint_label, QStringLiteral("二维码获取失败：内置 "
                                                  "QQ音乐服务可能仍在初始化，点二维码中间的刷新按钮重试；"
                                                  "多次失败请打开「帮助 → 诊断日志」查看 "
                                                  "qq-service.log。"));
  else
    set_wrapped_text(*_hint_label, QStringLiteral("登录失败：未检测到本地 API 服务，需先启动 "
                                                  "api-enhanced（悬停查看步骤）"));
  _hint_label->setToolTip(plain_tooltip(guide));
  log().error("平台登录失败: %s", detail);
}

// Adds the setup advice only if the text looks like a connection problem. A detail with "timed
// out" gets the advice appended; one that matches no marker comes back unchanged.
QString PlatformAccountDialog::_api_setup_hint(const QString& detail) {
  static const QStringList markers = {QStringLiteral("10061"),     QStringLiteral("Connection refused"),
                                      QStringLiteral("拒绝"),      QStringLiteral("连接"),
                                      QStringLiteral("timed out"), QStringLiteral("超时")};
  const bool matches =
      std::any_of(markers.begin(), markers.end(), [&](const QString& m) { return detail.contains(m); });
  if (!matches) return detail;
  return detail +
         QStringLiteral(
             "\n\n软件自带平台服务（Node + "
             "api-enhanced），点「登录/检测连接」会自动启动。\n") +
         QStringLiteral(
             "若仍失败：查看日志（帮助 → "
             "诊断日志），或在地址栏填已部署的 api-enhanced 地址。");
}

void PlatformAccountDialog::_config_error(const QString& message) {
  const QString shown = platform::redact(message);
  log().warning("平台地址配置无效: %s", shown);
  // The attempt stops before a code is requested, so the controls locked by the service start have
  // to be unlocked here, or the user could not correct the address.
  _btn_login->setEnabled(true);
  _base_url_edit->setEnabled(true);
  set_wrapped_text(*_hint_label, QStringLiteral("配置无效：") + shown);
  warning(this, QStringLiteral("配置无效"), shown);
}

// ---- Switch, consent, probe, logout, closing
// ---------------------------------------------------------

void PlatformAccountDialog::_sync_platform_tabs() { _platform_tabs->select(_platform, false); }

// The order matters: first the old platform's attempt is ended, then _platform changes, and only
// then do the helpers that read _platform run.
void PlatformAccountDialog::_on_platform_selected(const QString& platform_id) {
  try {
    if (platform_id.isEmpty() || platform_id == _platform) return;
    log().info("平台账号: 切换平台 %s -> %s", _platform, platform_id);
    _invalidate_login_flight(QStringLiteral("switch_platform"));
    _polling = false;
    _timer->stop();
    _expired_notice = false;
    _qr_retryable = false;
    // Must come before _provider is reset further down, as the session to cancel belongs to the
    // old provider.
    _cancel_provider_login();
    _qr_label->clear();
    _qr_status_label->clear();
    _platform = platform_id;
    const platform::PlatformSpec* spec = platform::find_platform(_platform);
    _has_spec = spec != nullptr;
    _has_local_service = spec ? spec->has_local_service : true;
    _apply_service_visibility();
    _apply_quality_row();
    // Only the dialog's reference is replaced. A start still running on a worker holds the old
    // manager, and its result is dropped by _service_ready.
    if (_service_factory) _service = _service_factory(_platform);
    // A handed-in provider serves NetEase only.
    if (_provider_is_injected) {
      // Once the dialog has switched away from NetEase the flag stays false. Going from netease to
      // qq drops the given provider, and going back to netease builds an ordinary one in
      // _ensure_provider.
      _provider_is_injected = _platform == QLatin1String("netease");
      if (!_provider_is_injected) _provider.reset();
    } else {
      _provider.reset();
    }
    // The new platform's address has to be in the field before _begin_login, which uses it for the
    // service start and the provider.
    _base_url_edit->setText(platform::load_base_url(_config_path, _platform));
    setWindowTitle(QStringLiteral("平台账号 · ") + _platform_tabs->label_of(_platform));
    _refresh();
    if (!_stored_login()) _begin_login(false);
  } catch (const std::exception& e) {
    log().exception("平台切换失败: %s", platform::redact(exception_text(e)));
  }
}

// Withdraws consent for the signed-in account only and keeps the login itself. It therefore needs
// a credential that yields an account reference; an unreadable store is handled like a missing
// login.
void PlatformAccountDialog::on_revoke_consent() {
  try {
    log().info("UI 点击: 撤回歌单数据访问同意 platform=%s", _platform);
    std::optional<platform::PlatformCredential> credential;
    try {
      credential = _store.load(_platform);
    } catch (const std::system_error&) {
      credential.reset();
    }
    const QString account_ref = platform::account_ref_from_credential(credential);
    if (account_ref.isEmpty()) {
      information(this, QStringLiteral("无法撤回"), QStringLiteral("当前没有可标识的平台账号登录。"));
      return;
    }
    try {
      // Consent is marked as REVOKED instead of being deleted, so the decision itself remains on
      // record together with the version of the consent text.
      platform::ConsentStore().record(_platform, account_ref, platform::ConsentState::REVOKED,
                                      {.text_version = platform::CONSENT_TEXT_VERSION});
    } catch (const std::system_error& e) {
      log().exception("撤回歌单数据访问同意失败: platform=%s: %s", _platform, platform::redact(exception_text(e)));
      warning(this, QStringLiteral("撤回失败"),
              QStringLiteral("同意记录保存失败：") + platform::redact(exception_text(e)));
      return;
    }
    _btn_revoke_consent->setEnabled(false);
    log().info("平台数据访问同意已撤回: platform=%s account_ref=%s version=%s", _platform, account_ref,
               platform::CONSENT_TEXT_VERSION);
    // Emitted only after the record has been stored, so listeners that read the consent store find
    // the new state.
    Q_EMIT consent_revoked(_platform);
    _refresh();
    // Both texts follow _refresh, which would otherwise replace them with the normal login state.
    set_wrapped_text(*_hint_label, QStringLiteral("已撤回") + platform_label_of(_platform) +
                                       QStringLiteral("的歌单数据访问；已导入本机的歌单和曲目保持不变。"));
    set_wrapped_text(*_qr_status_label, QStringLiteral("已撤回歌单数据访问"));
  } catch (const std::exception& e) {
    log().exception("撤回歌单数据访问同意失败: platform=%s: %s", _platform, platform::redact(exception_text(e)));
  }
}

// Removes the records of all accounts of this platform, unlike revoking, which changes the one in
// use. It works without a login and asks for confirmation first.
void PlatformAccountDialog::on_clear_consent() {
  try {
    log().info("UI 点击: 清除本机同意记录 platform=%s", _platform);
    const platform::ConsentStore consents;
    bool any = false;
    try {
      any = consents.has_any(_platform);
    } catch (const std::system_error&) {
      any = false;
    }
    if (!any) {
      information(this, QStringLiteral("无需清除"), QStringLiteral("本机没有该平台的同意记录。"));
      return;
    }
    const QString label = platform_label_of(_platform);
    const bool yes = ask_yes_no(this, QStringLiteral("清除本机同意记录"),
                                QStringLiteral("确定清除本机保存的") + label +
                                    QStringLiteral("全部同意记录吗（包括其他账号）？\n\n清除后本机不再保留该平台的"
                                                   "同意记录，"
                                                   "下次读取歌单会重新询问；不影响已导入本机的歌单与曲目。"),
                                false);
    if (!yes) {
      log().info("平台同意记录清除已取消: platform=%s", _platform);
      return;
    }
    try {
      consents.clear(_platform);
    } catch (const std::system_error& e) {
      log().exception("清除本机同意记录失败: platform=%s: %s", _platform, platform::redact(exception_text(e)));
      warning(this, QStringLiteral("清除失败"),
              QStringLiteral("同意记录清除失败：") + platform::redact(exception_text(e)));
      return;
    }
    log().info("本机同意记录已清除: platform=%s", _platform);
    // Clearing reports through the same signal as revoking, so listeners do not need to tell the
    // two apart.
    Q_EMIT consent_revoked(_platform);
    _refresh();
    set_wrapped_text(*_hint_label,
                     QStringLiteral("已清除本机的") + label +
                         QStringLiteral("同意记录；下次读取歌单会重新询问，已导入的歌单和曲目保持不变。"));
    set_wrapped_text(*_qr_status_label, QStringLiteral("已清除本机同意记录"));
  } catch (const std::exception& e) {
    log().exception("清除本机同意记录失败: platform=%s: %s", _platform, platform::redact(exception_text(e)));
  }
}

void PlatformAccountDialog::on_probe() {
  try {
    log().info("UI 点击: 检测平台连通性");
    // No generation is passed, so a login that starts or ends meanwhile does not discard the
    // probe; a platform switch still does.
    _ensure_service_then([this] { _probe_now(); });
  } catch (const std::exception& e) {
    log().exception("平台连通性检测失败: %s", platform::redact(exception_text(e)));
  }
}

void PlatformAccountDialog::_probe_now() {
  const ProviderPtr provider = _provider_or_config_error();
  if (!provider) return;
  // The answer comes as a pair: whether the address responded, and a text that is shown in either
  // case. Setup advice is added to the tooltip only after a failure.
  const auto [ok, text] = provider->check_connection();
  set_wrapped_text(*_hint_label,
                   (ok ? QStringLiteral("API 可用") : QStringLiteral("API 不可用")) + QStringLiteral("：") + text);
  _hint_label->setToolTip(plain_tooltip(ok ? text : _api_setup_hint(text)));
  log().info("平台连通性结果: ok=%s detail=%s", py_bool(ok), text);
}

void PlatformAccountDialog::on_logout() {
  try {
    log().info("UI 点击: 平台退出登录");
    // The running attempt is ended before the credential is removed, so that a late poll cannot
    // complete a login the user has just left.
    _invalidate_login_flight(QStringLiteral("logout"));
    _polling = false;
    _timer->stop();
    _expired_notice = false;
    _qr_retryable = false;
    _btn_refresh->hide();
    _qr_status_label->clear();
    _qr_label->clear();
    _cancel_provider_login();
    log().info("平台登录已取消并停轮询: platform=%s", _platform);
    bool removed = false;
    try {
      removed = _store.clear(_platform);
    } catch (const std::system_error& e) {
      log().exception("清除平台凭据失败: %s", platform::redact(exception_text(e)));
      warning(this, QStringLiteral("退出登录失败"),
              QStringLiteral("清除凭据失败：") + platform::redact(exception_text(e)));
      // If the credential could not be removed, the user is still signed in: neither the
      // provider's logout nor logout_done follows. Polling stays stopped.
      return;
    }
    if (_provider) _provider->logout();
    _refresh();
    set_wrapped_text(*_hint_label, removed ? QStringLiteral("已退出登录，本机凭据已清除。")
                                           : QStringLiteral("当前未登录，无需退出。"));
    Q_EMIT logout_done();
    // Offers a new code right after logging out, but only in a dialog that is still open. The zero
    // timer lets this handler return first, and _closing is tested again because the dialog may be
    // closed in between.
    if (isVisible() && !_closing)
      QTimer::singleShot(0, this, [this] {
        try {
          if (!_closing) _begin_login(true);
        } catch (const std::exception& e) {
          log().exception("平台重新登录失败: %s", platform::redact(exception_text(e)));
        }
      });
  } catch (const std::exception& e) {
    log().exception("平台退出登录失败: %s", platform::redact(exception_text(e)));
  }
}

void PlatformAccountDialog::on_close() {
  log().info("UI 点击: 关闭平台账号");
  accept();
}

void PlatformAccountDialog::_on_finished() {
  _polling = false;
  _timer->stop();
}

// The one way out for accept(), reject() and the window's close button. _closing is set first so
// that callbacks arriving from now on do nothing.
void PlatformAccountDialog::done(int result) {
  _closing = true;
  _close_result = result;
  if (_auto_close_timer) _auto_close_timer->stop();
  // The result first: hiding ends a running exec(), which returns the result
  // set by then.
  setResult(result);
  _on_finished();
  hide();
  // A true result means the close can complete now. Otherwise jobs are still running, and the
  // drained signal calls _finish_close later, while the dialog is already hidden.
  if (_task_host->close_request()) _finish_close();
}

void PlatformAccountDialog::_finish_close() {
  // The host can drain without a close being under way, and done() can be called more than once.
  // The two flags make sure that the base class completes the close a single time.
  if (!_closing || _completed) return;
  _completed = true;
  // Calls the base class version explicitly; the override would start the closing sequence again.
  // This call emits finished.
  QDialog::done(_close_result);
}

void PlatformAccountDialog::closeEvent(QCloseEvent* event) {
  // Ignored so that Qt does not close the window itself; done() hides it and controls when the
  // close completes.
  event->ignore();
  done(QDialog::Rejected);
}

}  // namespace corvalen::ui

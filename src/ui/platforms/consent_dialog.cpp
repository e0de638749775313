/*
 * Asks the user to agree to playlist data being read for one platform account, and reports the
 * answer through signals. The accept button follows the checkbox, so agreeing takes two deliberate
 * steps. Every way out, whether a button, Escape or closing the window, passes through one shared
 * flag that lets the first answer count and silences the rest. An explicit refusal emits two
 * signals, while a mere dismissal emits just the general one. Outside addresses become links only
 * after a check.
 */
#include "ui/platforms/consent_dialog.h"

#include "base/logging_setup.h"
#include "providers/platform/consent.h"
#include "ui/common/theme.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace corvalen::ui {

namespace platform = providers::platform;

namespace {

Logger& log() {
  static Logger& l = get_log("ui.consent");
  return l;
}

// A link only to an https page; anything else shows as its text alone.
QString link(const QString& url, const QString& text) {
  // StrictMode refuses malformed addresses instead of repairing them. A plain http address or one
  // without a host also ends as text.
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty())
    return text.toHtmlEscaped();
  // Both parts are escaped: a quote in the address would otherwise end the href attribute, and a
  // "<" in the text would start a tag.
  return QStringLiteral("<a href=\"") + url.toHtmlEscaped() + QStringLiteral("\">") + text.toHtmlEscaped() +
         QStringLiteral("</a>");
}

}  // namespace

// The result is markup for a rich text label, so anything added here has to be escaped first, as
// link() and the hint do.
QString ConsentDialog::links_html() {
  return link(platform::TERMS_URL, platform::TERMS_LINK_TEXT) + QStringLiteral("&nbsp;&nbsp;") +
         link(platform::PRIVACY_URL, platform::PRIVACY_LINK_TEXT) + QStringLiteral("&nbsp;&nbsp;") +
         QStringLiteral("<span style=\"font-size: smaller; color: gray;\">") +
         platform::LINKS_HINT_TEXT.toHtmlEscaped() + QStringLiteral("</span>");
}

ConsentDialog::ConsentDialog(const QString& platform, const QString& platform_label, QWidget* parent,
                             const QString& text_version)
    : QDialog(parent), _platform(platform), _platform_label(platform_label), _text_version(text_version) {
  setWindowTitle(QStringLiteral("数据访问同意"));
  setMinimumWidth(480);
  setObjectName(QStringLiteral("consentDialog"));
  setStyleSheet(dialog_qss(current_theme(this)));

  auto* title = new QLabel(QStringLiteral("允许读取歌单数据？"), this);
  title->setObjectName(QStringLiteral("dialogTitle"));
  auto* intro = new QLabel(QStringLiteral("平台账号：") + platform_label, this);
  intro->setObjectName(QStringLiteral("consentIntro"));
  // Plain text keeps Qt from guessing the format, so a platform label that contains markup is
  // shown literally.
  intro->setTextFormat(Qt::PlainText);
  intro->setWordWrap(true);
  auto* body = new QPlainTextEdit(this);
  body->setObjectName(QStringLiteral("consentBody"));
  body->setPlainText(platform::consent_scope_text(platform_label));
  body->setReadOnly(true);
  body->setFrameShape(QFrame::NoFrame);
  auto* version = new QLabel(this);
  version->setObjectName(QStringLiteral("consentVersion"));
  version->setTextFormat(Qt::PlainText);
  // Without a version the label stays in the layout but empty.
  if (!text_version.isEmpty()) version->setText(QStringLiteral("同意文本版本：") + text_version);
  auto* links = new QLabel(this);
  links->setObjectName(QStringLiteral("consentLinks"));
  links->setTextFormat(Qt::RichText);
  links->setText(links_html());
  links->setOpenExternalLinks(true);
  links->setWordWrap(true);
  links->setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::LinksAccessibleByMouse);
  _agree = new QCheckBox(platform::CHECKBOX_TEXT, this);
  _agree->setObjectName(QStringLiteral("consentAgreeCheckbox"));
  connect(_agree, &QCheckBox::stateChanged, this, [this](int) { _sync_accept_enabled(); });
  _btn_accept = new QPushButton(QStringLiteral("同意并继续"), this);
  _btn_accept->setObjectName(QStringLiteral("consentAcceptButton"));
  _btn_accept->setFixedWidth(BUTTON_WIDTH);
  // Set by hand because stateChanged fires on changes only, so nothing would disable the button
  // before the first click on the checkbox.
  _btn_accept->setEnabled(false);
  _btn_accept->setToolTip(QStringLiteral("请先勾选「") + platform::CHECKBOX_TEXT + QStringLiteral("」"));
  connect(_btn_accept, &QPushButton::clicked, this, [this] { _on_accept(); });
  _btn_reject = new QPushButton(QStringLiteral("拒绝"), this);
  _btn_reject->setObjectName(QStringLiteral("consentRejectButton"));
  _btn_reject->setFixedWidth(BUTTON_WIDTH);
  // Goes to _on_reject() and not to reject(), which is how a press on this button is told apart
  // from Escape.
  connect(_btn_reject, &QPushButton::clicked, this, [this] { _on_reject(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(_btn_reject);
  buttons->addWidget(_btn_accept);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  layout->addWidget(title);
  layout->addWidget(intro);
  layout->addWidget(body, 1);
  layout->addWidget(version);
  layout->addWidget(links);
  layout->addWidget(_agree);
  layout->addLayout(buttons);
}

void ConsentDialog::_sync_accept_enabled() { _btn_accept->setEnabled(_agree->isChecked()); }

// Returns true to the first caller and false afterwards, so a dialog gives one answer however many
// closing paths run.
bool ConsentDialog::_end() {
  if (_ended) return false;
  _ended = true;
  return true;
}

void ConsentDialog::_on_accept() {
  // The checkbox is tested first: if _end() ran for an unticked box, the flag would be used up and
  // a later real answer would be lost.
  if (!_agree->isChecked() || !_end()) return;
  log().info("UI 点击: 同意歌单数据访问 platform=%s version=%s", _platform, _text_version);
  Q_EMIT accepted_consent();
  QDialog::accept();
}

// The specific signal goes out before the general one, and both before the dialog closes, so
// listeners act while it is still open.
void ConsentDialog::_on_reject() {
  if (!_end()) return;
  log().info("UI 点击: 拒绝歌单数据访问 platform=%s version=%s", _platform, _text_version);
  Q_EMIT rejected_explicitly();
  Q_EMIT declined_consent();
  QDialog::reject();
}

// Reached by Escape, among others. It emits declined_consent without rejected_explicitly, and
// still closes the dialog if an answer was already given.
void ConsentDialog::reject() {
  if (_end()) Q_EMIT declined_consent();
  QDialog::reject();
}

// QDialog::closeEvent() calls reject() on a visible dialog, which lands in the override above; the
// flag set here keeps declined_consent from being emitted twice.
void ConsentDialog::closeEvent(QCloseEvent* event) {
  if (_end()) Q_EMIT declined_consent();
  QDialog::closeEvent(event);
}

}  // namespace corvalen::ui

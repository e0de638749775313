// The consent dialog: its texts from the consent constants, the accept button following the
// tick, and the signals and result of every way it ends.
#include "providers/platform/consent.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "support/ui/qt_print.h"
#include "ui/platforms/consent_dialog.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;

// Passes the version explicitly, which fills the version label; the second dialog below leaves the
// argument out and expects an empty label. Both are inspected without being shown.
TEST(ConsentDialog, ShowsTheConsentTextsAndWaitsForTheTick) {
  const test::TempAppData appdata;  // setting the dialog up makes the data folder
  ConsentDialog dialog(QStringLiteral("netease"), QStringLiteral("网易云音乐"), nullptr,
                       platform::CONSENT_TEXT_VERSION);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("数据访问同意"));
  EXPECT_EQ(dialog.objectName(), QStringLiteral("consentDialog"));
  EXPECT_EQ(dialog.findChild<QLabel*>("dialogTitle")->text(), QStringLiteral("允许读取歌单数据？"));
  EXPECT_EQ(dialog.findChild<QLabel*>("consentIntro")->text(), QStringLiteral("平台账号：网易云音乐"));
  EXPECT_EQ(dialog.findChild<QPlainTextEdit*>("consentBody")->toPlainText(),
            platform::consent_scope_text(QStringLiteral("网易云音乐")));
  EXPECT_TRUE(dialog.findChild<QPlainTextEdit*>("consentBody")->isReadOnly());
  EXPECT_EQ(dialog.findChild<QLabel*>("consentVersion")->text(), QStringLiteral("同意文本版本：v3"));
  auto* agree = dialog.findChild<QCheckBox*>("consentAgreeCheckbox");
  auto* accept = dialog.findChild<QPushButton*>("consentAcceptButton");
  auto* reject = dialog.findChild<QPushButton*>("consentRejectButton");
  EXPECT_EQ(agree->text(), platform::CHECKBOX_TEXT);
  EXPECT_FALSE(agree->isChecked());
  const QString tip = QStringLiteral("请先勾选「我已阅读并同意上述条款」");
  EXPECT_FALSE(accept->isEnabled());
  EXPECT_EQ(accept->toolTip(), tip);
  EXPECT_TRUE(reject->isEnabled());
  EXPECT_EQ(accept->width(), BUTTON_WIDTH);
  // Ticks and then unticks, because the button has to follow the box both ways; a dialog that
  // merely enabled it on the first tick would pass half of this.
  agree->setChecked(true);
  EXPECT_TRUE(accept->isEnabled());
  // The tooltip is the same text whether the button is enabled or not, so ticking must not clear
  // it.
  EXPECT_EQ(accept->toolTip(), tip);
  agree->setChecked(false);
  EXPECT_FALSE(accept->isEnabled());

  ConsentDialog unversioned(QStringLiteral("qq"), QStringLiteral("QQ音乐"));
  EXPECT_TRUE(unversioned.findChild<QLabel*>("consentVersion")->text().isEmpty());
}

// Every ending: which signals in which order, the result, and the log line.
TEST(ConsentDialog, EachEndingReportsOnce) {
  enum class End { Accept, Reject, CloseButton, Escape };
  // A result of -1 stands for a dialog that has not ended, and an empty line for no INFO entry.
  // The expected log lines stop after "version=" because the dialogs in the loop are built without
  // a version.
  const struct {
    const char* what;
    bool ticked;
    End end;
    QStringList signals_;
    int result;
    QString line;
  } cases[] = {
      {"accept ticked",
       true,
       End::Accept,
       {"accepted"},
       QDialog::Accepted,
       "UI 点击: 同意歌单数据访问 platform=netease version="},
      {"accept unticked does nothing", false, End::Accept, {}, -1, ""},
      {"reject ticked",
       true,
       End::Reject,
       {"rejected_explicitly", "declined"},
       QDialog::Rejected,
       "UI 点击: 拒绝歌单数据访问 platform=netease version="},
      {"reject unticked",
       false,
       End::Reject,
       {"rejected_explicitly", "declined"},
       QDialog::Rejected,
       "UI 点击: 拒绝歌单数据访问 platform=netease version="},
      {"close button, ticked", true, End::CloseButton, {"declined"}, QDialog::Rejected, ""},
      {"Escape", false, End::Escape, {"declined"}, QDialog::Rejected, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs(QStringLiteral("corvalen.ui.consent"));
    ConsentDialog dialog(QStringLiteral("netease"), QStringLiteral("网易云音乐"));
    QStringList seen;
    // The three signals write into one list, so the comparison checks their order as well as their
    // number: an explicit refusal must give rejected_explicitly before declined.
    QObject::connect(&dialog, &ConsentDialog::accepted_consent, [&] { seen << "accepted"; });
    QObject::connect(&dialog, &ConsentDialog::declined_consent, [&] { seen << "declined"; });
    QObject::connect(&dialog, &ConsentDialog::rejected_explicitly, [&] { seen << "rejected_explicitly"; });
    // A fresh QDialog already has the result 0, which equals Rejected. Setting -1 first makes an
    // untouched result distinguishable from a real rejection.
    dialog.setResult(-1);
    dialog.show();
    dialog.findChild<QCheckBox*>("consentAgreeCheckbox")->setChecked(c.ticked);
    switch (c.end) {
      // click() on a disabled button does nothing, which is how the unticked case reaches its
      // empty signal list and keeps the dialog visible.
      case End::Accept: dialog.findChild<QPushButton*>("consentAcceptButton")->click(); break;
      case End::Reject: dialog.findChild<QPushButton*>("consentRejectButton")->click(); break;
      case End::CloseButton: dialog.close(); break;
      case End::Escape: QTest::keyClick(&dialog, Qt::Key_Escape); break;
    }
    EXPECT_EQ(seen, c.signals_);
    EXPECT_EQ(dialog.result(), c.result);
    EXPECT_EQ(dialog.isVisible(), c.result == -1);
    EXPECT_EQ(logs.messages(INFO), c.line.isEmpty() ? QStringList{} : QStringList{c.line});
    // Nothing more after the ending, whatever else reaches the dialog.
    if (c.result != -1) {
      // Closing and rejecting a dialog that has already ended must not append to the list, or a
      // listener would handle one decision twice.
      dialog.close();
      dialog.reject();
      EXPECT_EQ(seen, c.signals_);
    }
  }
}

// Needs Q_OBJECT because QDesktopServices calls the handler's slot by its name, "open". That is
// also why the generated moc file is included at the end of this source.
class LinkCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened << url; }
};

TEST(ConsentDialog, LinksOpenTheTwoPagesInTheBrowser) {
  LinkCatcher catcher;
  // Diverts https links to the catcher, so the click is recorded here and no browser starts.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
  ConsentDialog dialog(QStringLiteral("netease"), QStringLiteral("网易云音乐"));
  dialog.show();
  auto* links = dialog.findChild<QLabel*>("consentLinks");
  EXPECT_EQ(links->textFormat(), Qt::RichText);
  EXPECT_TRUE(links->openExternalLinks());
  EXPECT_TRUE(links->text().contains(QStringLiteral("<a href=\"") + platform::TERMS_URL + "\">《用户协议》</a>"));
  EXPECT_TRUE(links->text().contains(QStringLiteral("<a href=\"") + platform::PRIVACY_URL + "\">《隐私政策》</a>"));
  EXPECT_TRUE(links->text().endsWith(
      QStringLiteral("<span style=\"font-size: smaller; color: gray;\">链接可在浏览器打开完整文本</span>")));
  // Aims two characters in from the left edge at half height. The first link's text has six
  // characters, so the point falls inside it as long as the label's text starts with that link.
  const QPoint first(links->fontMetrics().horizontalAdvance(QStringLiteral("《用")), links->height() / 2);
  QTest::mouseClick(links, Qt::LeftButton, {}, first);
  // Removed before the assertion below, which may leave the test early: the handler must not
  // outlive the catcher on this stack frame.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  ASSERT_EQ(catcher.opened.size(), 1);
  EXPECT_EQ(catcher.opened.at(0), QUrl(platform::TERMS_URL));
  EXPECT_TRUE(dialog.isVisible());
}

}  // namespace
}  // namespace corvalen::ui

#include "consent_dialog_test.moc"

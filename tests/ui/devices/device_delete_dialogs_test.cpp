// Delete confirmations: the size text, the four questions' texts, the parked-songs choice, and the
// real yes/no box (Enter answers No, Qt's Chinese button texts, outside text shown as written and
// wrapped inside the screen).
#include "support/ui/scripted_dialogs.h"
#include "support/ui/qt_print.h"
#include "support/ui/tooltips.h"
#include "ui/devices/device_delete_dialogs.h"
#include "ui/common/theme.h"
#include "ui/common/translations.h"
#include "ui/common/wrapped_text.h"
#include "ui/ui_test_support.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// The delete confirmations are checked along two routes. With a `DialogsScope`, queued answers
// replace the user and the shown texts are recorded for comparison; with `RealBox`, an actual
// QMessageBox opens and a timer callback reads it and presses a key. The confirm functions return
// true for Yes and false for No or Escape, while `ask_parked_choice` gives the picked option or
// nothing. Answers and key presses must be set up before the call that opens the dialog, because
// that call returns only once it is answered.
TEST(FormatSize, UnitsUpToGigabytes) {
  // Negative sizes read as 0 B. The unit is chosen before rounding, so 1048575 / 1024 = 1023.999
  // prints as "1024.0 KB" and not as "1.0 MB". Gigabytes are the last unit, so larger sizes just
  // get a larger number: 1 << 40 is 1024 GB.
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // an exact half goes to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {1024 * 1024, "1.0 MB"},
      {int64_t{1} << 30, "1.0 GB"},
      {int64_t{1} << 40, "1024.0 GB"},
      {int64_t{5} << 40, "5120.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.n), QString::fromUtf8(c.text)) << c.n;
}

TEST(DeleteQuestions, TitlesAndLines) {
  test::DialogsScope dialogs;
  // One answer is used per question, in call order; the single No belongs to the second call, the
  // one expected to return false.
  dialogs->message_answers = {QMessageBox::Yes, QMessageBox::No, QMessageBox::Yes, QMessageBox::Yes, QMessageBox::Yes};
  EXPECT_TRUE(confirm_delete_record(nullptr, QStringLiteral("晨泳")));
  // The count of 2 adds the closing line about shared parked songs, which the call before it does
  // not show.
  EXPECT_FALSE(confirm_delete_record(nullptr, QStringLiteral("晨泳"), 2));
  // Counts of zero are still written out in the text, as the two "0 首" parts show.
  EXPECT_TRUE(confirm_delete_files(nullptr, QStringLiteral("晨泳"), 3, QStringLiteral("9.5 MB"), 0, 0));
  EXPECT_TRUE(confirm_delete_no_files(nullptr, QStringLiteral("晨泳"), 2, 1));
  EXPECT_TRUE(confirm_blocked_record(nullptr, QStringLiteral("晨泳"), QStringLiteral("清单损坏")));
  // Each entry is the title, a bar, then the full text of the box.
  const QStringList expected{
      "删除设备歌单|删除设备歌单「晨泳」？\n将从设备删除这份歌单的记录（1 个 JSON 文件）。\n"
      "设备上的歌曲文件不会删除；电脑歌单和电脑源文件不受影响。\n下次同步该歌单时，记录可能重新写入设备。",
      "删除设备歌单|删除设备歌单「晨泳」？\n将从设备删除这份歌单的记录（1 个 JSON 文件）。\n"
      "设备上的歌曲文件不会删除；电脑歌单和电脑源文件不受影响。\n下次同步该歌单时，记录可能重新写入设备。\n"
      "其中 2 首共享的停放歌曲会保持不动。",
      "删除设备歌单及歌曲文件|删除设备歌单「晨泳」及歌曲文件？\n将从设备永久删除 3 首歌曲（9.5 MB）和这份歌单记录。\n"
      "0 首被其它设备歌单引用、0 首不在本应用管理清单中的文件将保留。\n不会删除电脑歌单和电脑源文件；删除后无法撤销。",
      "删除设备歌单|没有可删除的歌曲文件：2 首被其它歌单引用，1 首不在管理清单。\n只会删除歌单记录，是否继续？",
      "无法删除歌曲文件|无法确认设备文件归属（清单损坏），为安全起见不能删除歌曲文件。\n可以只删除歌单记录；是否继续？",
  };
  EXPECT_EQ(dialogs->boxes(), expected);
  for (const auto& shown : dialogs->shown) EXPECT_EQ(shown.icon, BoxIcon::Question);
}

TEST(DeleteQuestions, ANameWithPlaceholdersIsInsertedOnce) {
  test::DialogsScope dialogs;
  // Filling placeholders one after another would treat the "%1" and "%2" of the name as further
  // places for the count or size. The name has to come out unchanged.
  confirm_delete_files(nullptr, QStringLiteral("%1 %2"), 1, QStringLiteral("1 B"), 0, 0);
  EXPECT_TRUE(dialogs->boxes().front().contains(QStringLiteral("「%1 %2」")));
}

TEST(ParkedChoice, DeleteWaitsForAPick) {
  ParkedChoiceDialog dialog(QStringLiteral("晨泳"), 4, 0);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("删除设备歌单记录"));
  // Neither option is preselected, so the user has to decide about the parked songs. The delete
  // button is already the default, but stays disabled until a radio is checked.
  EXPECT_FALSE(dialog.keep_radio->isChecked());
  EXPECT_FALSE(dialog.restore_radio->isChecked());
  EXPECT_FALSE(dialog.delete_button->isEnabled());
  EXPECT_TRUE(dialog.delete_button->isDefault());
  // With 0 shared songs the note is not created at all, so it is also missing from the label texts
  // below.
  EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("parkedChoiceNote")), nullptr);
  QStringList texts;
  for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
  EXPECT_EQ(texts, (QStringList{"删除设备歌单记录「晨泳」？",
                                "设备上的歌曲文件不会删除；电脑歌单和电脑源文件不受影响。\n"
                                "这首歌单有 4 首停放的歌曲（当前不可见）。删除记录后怎么处理？"}));
  dialog.restore_radio->setChecked(true);
  EXPECT_TRUE(dialog.delete_button->isEnabled());
  dialog.keep_radio->setChecked(true);
  EXPECT_TRUE(dialog.delete_button->isEnabled());
}

TEST(ParkedChoice, SharedSongsGetAMutedNote) {
  ParkedChoiceDialog dialog(QStringLiteral("晨泳"), 4, 3);
  const QLabel* note = dialog.findChild<QLabel*>(QStringLiteral("parkedChoiceNote"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text(), QStringLiteral("其中 3 首共享的停放歌曲会保持不动。"));
  // The colour is taken from the theme in force for this dialog, so the test does not depend on
  // which theme is active.
  EXPECT_EQ(note->styleSheet(), QStringLiteral("color: %1;").arg(current_theme(&dialog).text_muted));
}

TEST(ParkedChoice, TheAnswerIsThePickedRadioOrAbsent) {
  test::DialogsScope dialogs;
  // Builds a script that acts on the open dialog like a user and returns its result code. The
  // radio comes first because clicking a disabled button does nothing. The cast holds because
  // `ask_parked_choice` opens a ParkedChoiceDialog.
  const auto press = [](bool restore) {
    return [restore](QDialog& d) {
      auto& dialog = static_cast<ParkedChoiceDialog&>(d);
      (restore ? dialog.restore_radio : dialog.keep_radio)->setChecked(true);
      dialog.delete_button->click();
      return dialog.result();
    };
  };
  dialogs->exec_answers = {press(false), press(true), [](QDialog& d) {
                             // A checked radio alone is no answer: with a rejected result the
                             // function must return nothing.
                             static_cast<ParkedChoiceDialog&>(d).keep_radio->setChecked(true);
                             return int(QDialog::Rejected);  // Cancel after a pick
                           }};
  EXPECT_EQ(ask_parked_choice(nullptr, QStringLiteral("a"), 1), ParkedChoiceDialog::KEEP);
  EXPECT_EQ(ask_parked_choice(nullptr, QStringLiteral("a"), 1), ParkedChoiceDialog::RESTORE);
  EXPECT_EQ(ask_parked_choice(nullptr, QStringLiteral("a"), 1), std::nullopt);
}

// The real box, answered by a key press once it is up.
class RealBox : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ui_app();
    // Translators are installed on the application, so the object must exist first.
    translator = install_qt_translations();
  }
  // The translator affects the whole application, so it is taken off here to keep the Chinese
  // button texts out of later tests. It is null when the translation was not found; deleting null
  // does nothing.
  void TearDown() override {
    if (translator) QCoreApplication::removeTranslator(translator);
    delete translator;
  }
  // Presses `key` on the box when it shows and records its buttons, text and width.
  void answer_with(int key) {
    // Opening the box blocks the caller in its own event loop. The zero timer fires inside that
    // loop, so this must be called before the confirm function.
    QTimer::singleShot(0, [this, key] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      // Texts are appended and never cleared, so a test has to compare them before it answers a
      // second box.
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      // Qt's own object name for the message box's text label.
      const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      text = written_text(*label);
      whole = test::shows_whole_text(*label);
      format = box->textFormat();
      width = box->frameGeometry().width();
      // The key closes the box, so everything that is read from it comes before this.
      QTest::keyClick(box, Qt::Key(key));
    });
  }
  // Owned by the fixture from SetUp to TearDown.
  QTranslator* translator = nullptr;
  QStringList buttons;
  QString text;
  Qt::TextFormat format = Qt::AutoText;
  bool whole = false;
  int width = 0;
};

TEST_F(RealBox, EnterAnswersNoAndTheButtonsReadChinese) {
  ASSERT_NE(translator, nullptr) << "qtbase_zh_CN.qm is missing (scripts/setup installs qt6-translations-l10n)";
  answer_with(Qt::Key_Return);
  EXPECT_FALSE(confirm_delete_record(nullptr, QStringLiteral("晨泳")));
  // The order of the buttons depends on the platform's style, so they are sorted before comparing.
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"否(&N)", "是(&Y)"}));
  // Y is the mnemonic in "是(&Y)", so the key picks Yes although Enter would pick No.
  answer_with(Qt::Key_Y);
  EXPECT_TRUE(confirm_blocked_record(nullptr, QStringLiteral("晨泳"), QStringLiteral("x")));
}

// A name shows as written in the box and in the parked-songs choice, and one without a blank
// wraps inside them: neither grows past the screen.
TEST_F(RealBox, OutsideTextShowsAsWrittenAndStaysOnTheScreen) {
  const int room = QGuiApplication::primaryScreen()->availableGeometry().width();
  // Two names look like markup, one holds an ampersand that a label could take for a mnemonic, and
  // the last has 305 characters with no place to break.
  for (const QString& name : {QStringLiteral("<img src=x>"), QStringLiteral("<b>x</b>"), QStringLiteral("a&b"),
                              QStringLiteral("SWIM_") + QString(300, QLatin1Char('W'))}) {
    SCOPED_TRACE(name.left(12).toStdString());
    answer_with(Qt::Key_Escape);
    EXPECT_FALSE(confirm_delete_record(nullptr, name));
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_TRUE(text.startsWith(QStringLiteral("删除设备歌单「") + name + QStringLiteral("」？")))
        << text.toStdString();
    EXPECT_TRUE(whole);
    // The width starts at 0, which would pass the upper limit without any box having been
    // measured.
    EXPECT_GT(width, 0);
    EXPECT_LE(width, room);

    ParkedChoiceDialog dialog(name, 1);
    // Shown without blocking, so no timer is needed; the labels and the frame have their laid-out
    // sizes only after this.
    dialog.show();
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    // The first label is the question that carries the name.
    EXPECT_EQ(written_text(*labels.front()), QStringLiteral("删除设备歌单记录「") + name + QStringLiteral("」？"));
    for (QLabel* label : labels) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      EXPECT_TRUE(test::shows_whole_text(*label)) << label->text().left(20).toStdString();
    }
    EXPECT_LE(dialog.frameGeometry().width(), room);
  }
}

}  // namespace
}  // namespace corvalen::ui

// The custom device dialog: the form as it opens, probing (a scripted probe and the real one on
// temporary folders), the music folder choice, the path's invalidation, Save and Enter, and the
// entry handed to the store.
#include "devices/custom.h"
#include "support/devices_support.h"
#include "support/log_capture.h"
#include "support/ui/scripted_dialogs.h"
#include "support/temp_appdata.h"
#include "ui/devices/custom_device_dialog.h"
#include "ui/ui_test_support.h"
#include "util/fs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <stdexcept>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;
using devices::DeviceProbe;
using devices::DiscoveredDevice;

// Drives the dialog through its methods and through child widgets found by object name, with
// either a scripted probe or the real one behind it. A probe runs on the dialog's worker and its
// answer arrives through the event loop, so a test starts it and waits before it reads the status,
// preview, folder box or result. A successful answer enables Save and fills result_device(); a
// changed path takes both away again. The tests that touch the device list create a TempAppData
// first.
const QString DASHES = QStringLiteral("— · — · — · — · —");

// A probe that answers from a script and counts its calls.
struct ScriptedProbe {
  // Tests replace this between probes. It may be null where the dialog has to refuse before it
  // calls the probe.
  std::function<DeviceProbe(const QString&)> answer;
  int calls = 0;
  CustomDeviceDialog::ProbeFunc func() {
    // Captures this rather than a copy of answer, so a script swapped in later reaches a dialog
    // that is already open. The ScriptedProbe therefore has to outlive the dialog; the fixture
    // holds it as a member while dialogs are locals of the tests.
    return [this](const QString& raw) {
      ++calls;
      return answer(raw);
    };
  }
};

// Echoes the path it was asked for, so a result shows which probe it came from. The sizes are
// decimal: 32000000000 / 2^30 shows as 29.8 GiB and 16000000000 as 14.9 GiB.
DeviceProbe success(const QString& path, bool writable = true, const QString& music = QStringLiteral("Music"),
                    QStringList candidates = {QStringLiteral("Music"), QStringLiteral("Books")}) {
  DiscoveredDevice d;
  d.mount_path = path;
  d.label = QStringLiteral("SWIM");
  d.filesystem = QStringLiteral("vfat");
  d.total_bytes = 32000000000;
  d.free_bytes = 16000000000;
  d.writable = writable;
  d.music_dir = music;
  return {path, d, {}, candidates};
}

class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first widget is built.
    test::ui_app();
    probe.answer = [](const QString& raw) { return success(raw); };
  }
  std::unique_ptr<CustomDeviceDialog> make(const QString& initial = {}) {
    auto d = std::make_unique<CustomDeviceDialog>(nullptr, CustomDeviceDialog::Options{LIGHT, initial, probe.func()});
    // A non-empty initial path starts a probe on construction; without one nothing is running and
    // the wait ends at once.
    EXPECT_TRUE(answered(*d));
    return d;
  }
  // The probe runs on the dialog's worker: true once its answer came back.
  static bool answered(CustomDeviceDialog& d) {
    return test::wait_until([&d] { return !d.probing(); });
  }
  // A probe, and whether it succeeded once its answer came back.
  static bool probed(CustomDeviceDialog& d) {
    // A false from probe() ends the check without waiting. Otherwise the answer has to be awaited,
    // because is_probe_ok() cannot report it as soon as probe() returns.
    if (!d.probe()) return false;
    EXPECT_TRUE(answered(d));
    return d.is_probe_ok();
  }
  static QPushButton* save(CustomDeviceDialog& d) {
    return d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save);
  }
  static QPushButton* probe_button(CustomDeviceDialog& d) {
    return d.findChild<QPushButton*>(QStringLiteral("probeDeviceButton"));
  }
  static QComboBox* combo(CustomDeviceDialog& d) { return d.findChild<QComboBox*>(QStringLiteral("musicDirCombo")); }
  static QLineEdit* path_edit(CustomDeviceDialog& d) {
    return d.findChild<QLineEdit*>(QStringLiteral("devicePathEdit"));
  }
  static QStringList items(CustomDeviceDialog& d) {
    QStringList out;
    // Each entry is "text=data". The data is the override to be stored: empty for automatic, "."
    // for the device root, otherwise the folder's name.
    for (int i = 0; i < combo(d)->count(); ++i) out << combo(d)->itemText(i) + "=" + combo(d)->itemData(i).toString();
    return out;
  }
  // The tone is a dynamic property on the status label: muted, ok, warn or danger in these tests.
  static QString tone(CustomDeviceDialog& d) {
    return d.findChild<QLabel*>(QStringLiteral("probeStatus"))->property("tone").toString();
  }
  ScriptedProbe probe;
  test::LogCapture log{QStringLiteral("corvalen.ui")};
};

TEST_F(Dialog, OpensUnprobed) {
  auto d = make();
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(d->windowTitle(), QStringLiteral("添加自定义设备"));
  EXPECT_EQ(d->objectName(), QStringLiteral("customDeviceDialog"));
  // One dash for each of the five facts a successful probe fills in: label, file system, capacity,
  // writability and music folder.
  EXPECT_EQ(d->preview_text(), DASHES);
  EXPECT_EQ(d->status_text(), QStringLiteral("请选择设备目录后再保存。"));
  EXPECT_EQ(tone(*d), QStringLiteral("muted"));
  EXPECT_FALSE(save(*d)->isEnabled());
  EXPECT_EQ(save(*d)->text(), QStringLiteral("保存"));
  EXPECT_EQ(save(*d)->toolTip(), QStringLiteral("先选择设备目录并完成探测，才能保存"));
  EXPECT_EQ(items(*d), QStringList{QStringLiteral("自动识别（选择目录后填写）=")});
  EXPECT_EQ(d->styleSheet(), dialog_qss(LIGHT));
  EXPECT_EQ(d->result_device(), std::nullopt);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("打开自定义设备向导（ticket #05）")));
  const QLabel* preview = d->findChild<QLabel*>(QStringLiteral("probePreview"));
  EXPECT_EQ(preview->textInteractionFlags(), Qt::TextSelectableByMouse);
  combo(*d)->setEditText(QStringLiteral("Typed"));
  // By default an editable QComboBox inserts typed text as a new item on Return, which would mix
  // free text into the list of probed folders.
  QTest::keyClick(combo(*d), Qt::Key_Return);
  EXPECT_EQ(combo(*d)->count(), 1) << "typed text never becomes an item";
}

TEST_F(Dialog, AnInitialPathOpensProbed) {
  auto d = make(QStringLiteral("/media/me/SWIM"));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(d->path(), QStringLiteral("/media/me/SWIM"));
  EXPECT_EQ(d->preview_text(), QStringLiteral("SWIM · vfat · 29.8 GiB（可用 14.9 GiB） · 可写 · Music"));
  EXPECT_EQ(d->status_text(), QStringLiteral("探测成功：设备可写，可以保存。"));
  EXPECT_EQ(tone(*d), QStringLiteral("ok"));
  EXPECT_TRUE(save(*d)->isEnabled());
  EXPECT_EQ(save(*d)->toolTip(), QStringLiteral("保存为自定义设备（只写入配置，不修改目录内容）"));
  EXPECT_EQ(probe_button(*d)->text(), QStringLiteral("重新探测"));
  // The automatic entry names the folder that was recognised, then comes the root, then the
  // candidates. The mark on the recognised folder is only in its text; its data stays plain
  // "Music".
  EXPECT_EQ(items(*d),
            (QStringList{"自动识别（Music）=", "根目录（设备根）=.", "Music（当前识别）=Music", "Books=Books"}));
  EXPECT_TRUE(log.has(
      INFO, QStringLiteral("自定义设备探测成功: /media/me/SWIM label=SWIM fs=vfat writable=True 音乐目录=Music")));
}

TEST_F(Dialog, FailureReasons) {
  const struct {
    const char* path;
    std::function<DeviceProbe(const QString&)> answer;
    const char* status;
    // Tells a refusal from a failed probe: the blank path gives 0, as the probe is never called,
    // and the other rows give 1.
    int calls;
  } cases[] = {
      {"   ", nullptr, "探测失败：请先选择设备目录。", 0},
      {"/x", [](const QString&) -> DeviceProbe { throw std::runtime_error("boom"); }, "探测失败：探测异常: boom", 1},
      {"/x",
       [](const QString& raw) {
         // Neither a device nor an error text: the dialog falls back to its own wording for an
         // unknown reason.
         return DeviceProbe{raw, std::nullopt, {}, {}};
       },
       "探测失败：探测失败（原因未知）", 1},
      {"/x",
       [](const QString& raw) {
         return DeviceProbe{raw, std::nullopt, "不是目录: /x", {}};
       },
       "探测失败：不是目录: /x", 1},
  };
  for (const auto& c : cases) {
    // The fixture's probe is shared by all rows, so the count starts again for each.
    probe.calls = 0;
    probe.answer = c.answer;
    auto d = make();
    d->set_path(QString::fromUtf8(c.path));
    EXPECT_FALSE(probed(*d));
    EXPECT_EQ(probe.calls, c.calls);
    EXPECT_EQ(d->status_text(), QString::fromUtf8(c.status));
    EXPECT_EQ(tone(*d), QStringLiteral("danger"));
    EXPECT_FALSE(save(*d)->isEnabled());
    EXPECT_EQ(save(*d)->toolTip(), QStringLiteral("探测成功后才能保存"));
    EXPECT_EQ(probe_button(*d)->text(), QStringLiteral("重试探测"));
    EXPECT_EQ(items(*d), QStringList{QStringLiteral("自动识别（探测成功后可选）=")});
    EXPECT_EQ(d->preview_text(), DASHES);
  }
  // Written by the first row; a blank path is logged as (空). The next check belongs to the row
  // that throws, which is logged as an error rather than a warning.
  EXPECT_TRUE(log.has(WARNING, QStringLiteral("自定义设备探测失败: (空)（请先选择设备目录。）")));
  EXPECT_TRUE(log.has(ERROR, QStringLiteral("自定义设备探测异常: boom")));
}

TEST_F(Dialog, ReadOnlyAndEmptyFacts) {
  probe.answer = [](const QString& raw) {
    // An empty music folder stands for the device root, in the preview as well as in the automatic
    // entry.
    DeviceProbe p = success(raw, false, QString(), {QStringLiteral("A")});
    p.device->label.clear();
    p.device->filesystem.clear();
    p.device->total_bytes = 0;
    return p;
  };
  auto d = make(QStringLiteral("/ro"));
  EXPECT_EQ(d->preview_text(),
            QStringLiteral("（无卷标） · 格式未知 · 容量未知 · 只读（无法写入，仍可添加） · 根目录"));
  EXPECT_EQ(d->status_text(), QStringLiteral("探测成功：设备只读，同步会失败；仍可保存以便后续排查。"));
  EXPECT_EQ(tone(*d), QStringLiteral("warn"));
  // Being read-only changes the status text and tone but does not block saving.
  EXPECT_TRUE(save(*d)->isEnabled());
  EXPECT_EQ(items(*d), (QStringList{"自动识别（根目录）=", "根目录（设备根）=.", "A=A"}));
  EXPECT_TRUE(d->result_device());
}

TEST_F(Dialog, MusicFolderOverrideFromTheBox) {
  auto d = make(QStringLiteral("/dev1"));
  // Anything that starts with the automatic label means no override. Otherwise blanks are trimmed,
  // backslashes become slashes and outer slashes fall away, so "\Music\Swim\" gives "Music/Swim",
  // and a lone slash, with nothing left, gives "." for the root.
  const struct {
    const char *typed, *override_;
  } typed[] = {{"自动识别", ""},
               {"自动识别 whatever", ""},
               {"根目录（设备根）", "."},
               {"/", "."},
               {"\\", "."},
               {"\\Music\\Swim\\", "Music/Swim"},
               {"", ""},
               {"  Books  ", "Books"}};
  for (const auto& c : typed) {
    combo(*d)->setEditText(QString::fromUtf8(c.typed));
    EXPECT_EQ(d->music_dir_override(), QString::fromUtf8(c.override_)) << c.typed;
  }
  EXPECT_TRUE(d->select_music_dir(QString()));
  EXPECT_EQ(combo(*d)->currentIndex(), 0);
  // The argument is normalised before the search, so "/Books/" finds the item whose data is
  // "Books".
  EXPECT_TRUE(d->select_music_dir(QStringLiteral("/Books/")));
  EXPECT_EQ(d->music_dir_override(), QStringLiteral("Books"));
}

TEST_F(Dialog, TheChoiceSurvivesAReprobe) {
  auto d = make(QStringLiteral("/dev1"));
  ASSERT_TRUE(d->select_music_dir(QStringLiteral("Books")));
  ASSERT_TRUE(probed(*d));
  EXPECT_EQ(combo(*d)->currentText(), QStringLiteral("Books"));
  probe.answer = [](const QString& raw) {
    return success(raw, true, QStringLiteral("Music"), {QStringLiteral("Music")});
  };
  ASSERT_TRUE(probed(*d));
  EXPECT_EQ(d->music_dir_override(), QStringLiteral("Books")) << "gone from the list: back as typed text";
  // Automatic, root and Music: the kept choice is put in the edit field only and is not added as a
  // fourth item.
  EXPECT_EQ(combo(*d)->count(), 3);
  probe.answer = [](const QString& raw) { return DeviceProbe{raw, std::nullopt, "x", {}}; };
  EXPECT_FALSE(probed(*d));
  EXPECT_EQ(d->music_dir_override(), QString()) << "a failed probe drops the choice";
  // After a failure only the automatic entry is listed, so no item matches and the call returns
  // false. The value is still entered as text, which is why the override reads "." afterwards.
  EXPECT_FALSE(d->select_music_dir(QStringLiteral(".")));
  EXPECT_EQ(d->music_dir_override(), QStringLiteral("."));
}

TEST_F(Dialog, ChangingThePathDropsTheResult) {
  auto d = make(QStringLiteral("/dev1"));
  d->set_path(QStringLiteral("/dev1"));  // the same text: no change
  EXPECT_TRUE(d->is_probe_ok());
  d->set_path(QStringLiteral("/dev2"));
  EXPECT_FALSE(d->is_probe_ok());
  EXPECT_EQ(d->result_device(), std::nullopt);
  EXPECT_FALSE(save(*d)->isEnabled());
  EXPECT_EQ(save(*d)->toolTip(), QStringLiteral("目录已修改，请重新探测后再保存"));
  EXPECT_EQ(d->status_text(), QStringLiteral("目录已修改，请重新探测。"));
  EXPECT_EQ(d->preview_text(), QStringLiteral("SWIM · vfat · 29.8 GiB（可用 14.9 GiB） · 可写 · Music"))
      << "the preview keeps the old values";
  EXPECT_EQ(probe_button(*d)->text(), QStringLiteral("重新探测"));
  // Called directly because the disabled Save button would not let a click through; accept() has
  // to refuse by itself.
  d->accept();
  EXPECT_EQ(d->result(), QDialog::Rejected) << "accept() stays open";
  EXPECT_TRUE(log.has(WARNING, QStringLiteral("自定义设备向导: 探测未成功，忽略保存请求: /dev2")));

  auto fresh = make();
  fresh->set_path(QStringLiteral("/x"));
  EXPECT_EQ(fresh->status_text(), QStringLiteral("请选择设备目录后再保存。")) << "no result held: status unchanged";

  // A change while a reprobe runs drops that probe too: Enter then probes the new path.
  auto again = make(QStringLiteral("/dev1"));
  // The probe and its count are shared with the dialogs opened earlier in this test, so the check
  // below works from a difference.
  const int calls = probe.calls;
  ASSERT_TRUE(again->probe());  // its answer comes back on the event loop, after the change
  again->set_path(QStringLiteral("/dev2"));
  // The dialog stops waiting as soon as the path changes, even though the worker may still be busy
  // with the dropped probe.
  EXPECT_FALSE(again->probing());
  EXPECT_EQ(again->status_text(), QStringLiteral("目录已修改，请重新探测。"));
  // Stands in for Enter in the path field without needing a shown window with focus.
  Q_EMIT path_edit(*again)->editingFinished();
  ASSERT_TRUE(answered(*again));
  // Waits instead of comparing at once, since the dropped probe still runs on the worker and is
  // counted whenever it gets there. Its answer for /dev1 must not replace the result for /dev2.
  EXPECT_TRUE(test::wait_until([&] { return probe.calls == calls + 2; })) << "the dropped probe and the new one";
  EXPECT_TRUE(again->is_probe_ok());
  EXPECT_EQ(again->result_device()->path, QStringLiteral("/dev2"));
}

TEST_F(Dialog, BrowseProbesTheChosenFolderEvenWhenUnchanged) {
  test::DialogsScope dialogs;
  auto d = make(QStringLiteral("/dev1"));
  // The first answer equals the current path, so the text does not change and browse() has to
  // start the probe itself. The empty second answer is a cancelled dialog.
  dialogs->path_answers = {QStringLiteral("/dev1"), QString()};
  d->browse();
  ASSERT_TRUE(answered(*d));
  // One probe from opening with a path and one from browsing.
  EXPECT_EQ(probe.calls, 2);
  d->browse();  // cancelled
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(dialogs->shown.front().title, QStringLiteral("选择设备目录（磁盘驱动器/挂载点）"));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("浏览设备目录: 用户取消")));
}

// Enter in a field probes (path) or does nothing (name); it never saves, also after a success.
TEST_F(Dialog, EnterNeverPressesSave) {
  auto d = make();
  d->show();
  // Key events and focus below need a window that is really on screen.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));
  // QDialog clicks its default button on Enter, so Save must not be one.
  EXPECT_FALSE(save(*d)->isDefault());
  path_edit(*d)->setFocus();
  QTest::keyClicks(path_edit(*d), QStringLiteral("/dev1"));
  QTest::keyClick(path_edit(*d), Qt::Key_Return);
  ASSERT_TRUE(answered(*d));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_TRUE(d->is_probe_ok());
  EXPECT_TRUE(d->isVisible());
  // A repeated Enter after a successful probe, when Save is enabled, is the case where an
  // accidental save could happen.
  QTest::keyClick(path_edit(*d), Qt::Key_Enter);
  auto* alias = d->findChild<QLineEdit*>(QStringLiteral("deviceAliasEdit"));
  alias->setFocus();
  QTest::keyClicks(alias, QStringLiteral("Swim"));
  QTest::keyClick(alias, Qt::Key_Return);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->result(), QDialog::Rejected);
  // Focus passing over the buttons does not make one of them the default either.
  for (QPushButton* b : d->findChildren<QPushButton*>()) {
    b->setFocus();
    // Push buttons in a QDialog are autoDefault unless told otherwise, and such a button becomes
    // the default on taking focus. Enter in a field could then press it.
    EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
  }
  alias->setFocus();
  QTest::keyClick(alias, Qt::Key_Return);
  EXPECT_TRUE(d->isVisible());
  save(*d)->click();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("自定义设备向导保存: path=/dev1 alias='Swim' 音乐目录覆盖=''")));
}

// A folder that is already listed opens with the name and music folder the user gave it, so
// that saving it again keeps them; what the user typed stays, and another folder takes its own.
TEST_F(Dialog, AListedFolderOpensWithWhatTheUserSetForIt) {
  // Has to come before add_custom_path(), so that the entry goes to the temporary configuration.
  test::TempAppData appdata;
  QTemporaryDir dir;
  // Normalised the same way as the stored paths, so the dialog's lookup can match the folder.
  const QString listed = devices::detail::norm_path(dir.path() + QStringLiteral("/Swim"));
  const QString other = devices::detail::norm_path(dir.path() + QStringLiteral("/Other"));
  for (const QString& f : {listed, other}) stdfs::create_directories(fs::to_path(f));
  devices::add_custom_path(listed, QStringLiteral("游泳耳机"), QStringLiteral("Books"));
  auto d = make();
  d->set_path(listed);
  ASSERT_TRUE(probed(*d));
  EXPECT_EQ(d->alias_text(), QStringLiteral("游泳耳机"));
  EXPECT_EQ(d->music_dir_override(), QStringLiteral("Books"));
  ASSERT_TRUE(d->result_device());
  EXPECT_EQ(d->result_device()->alias, QStringLiteral("游泳耳机"));
  EXPECT_EQ(d->result_device()->music_dir_override, QStringLiteral("Books"));

  d->set_path(other);
  ASSERT_TRUE(probed(*d));
  // The name filled in from the first folder is cleared, because the user did not type it.
  EXPECT_EQ(d->alias_text(), QString()) << "another folder does not take the name";
  EXPECT_EQ(d->music_dir_override(), QString());

  d->set_alias(QStringLiteral("晨泳"));
  d->set_path(listed);
  ASSERT_TRUE(probed(*d));
  EXPECT_EQ(d->alias_text(), QStringLiteral("晨泳")) << "what the user typed stays";
  // The typed name and the music folder are handled separately: the name was typed and stays,
  // while the folder choice was not touched and comes from the list again.
  EXPECT_EQ(d->music_dir_override(), QStringLiteral("Books"));
}

// The real probe on temporary folders, the success colour after the repolish, and the entry
// stored through the shared configuration writer.
TEST_F(Dialog, RealProbeAndStore) {
  test::TempAppData appdata;
  // An unrelated key and CRLF line ends, both of which have to survive the write at the end of
  // this test.
  appdata.write_config("{\r\n  \"ui_theme\": \"dark\"\r\n}\r\n");
  QTemporaryDir dir;
  const stdfs::path folder = fs::to_path(dir.path()) / "SWIM";
  stdfs::create_directories(folder / "Music");
  // A null probe function selects the real probe.
  CustomDeviceDialog d(nullptr, {LIGHT, QString(), nullptr});
  d.show();
  d.set_path(QStringLiteral("/nonexistent"));
  EXPECT_FALSE(probed(d));
  EXPECT_EQ(d.status_text(), QStringLiteral("探测失败：目录不存在（设备未挂载？）: /nonexistent"));
  // The trailing slash is there on purpose: the stored path has to come out canonical, without it.
  d.set_path(fs::from_path(folder) + QStringLiteral("/"));
  ASSERT_TRUE(probed(d));
  EXPECT_EQ(d.status_text(), QStringLiteral("探测成功：设备可写，可以保存。"));
  const QLabel* status = d.findChild<QLabel*>(QStringLiteral("probeStatus"));
  // The failed probe before this one had set another tone. Style rules that depend on a property
  // take effect only after a repolish, so the colour shows more than the property would.
  EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor("#14663c"));
  // The probe reports the folder as writable, yet nothing of that check may remain beside Music.
  EXPECT_EQ(test::devices_tree(folder), QStringList{QStringLiteral("Music")})
      << "the probe leaves the folder as it was";
  d.set_alias(QStringLiteral(" 晨泳 "));
  ASSERT_TRUE(d.select_music_dir(QStringLiteral("Music")));
  const std::optional<devices::CustomDevice> entry = d.result_device();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, fs::from_path(stdfs::canonical(folder)));
  EXPECT_EQ(entry->alias, QStringLiteral("晨泳"));
  EXPECT_EQ(entry->music_dir_override, QStringLiteral("Music"));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                  .match(entry->last_seen)
                  .hasMatch())
      << entry->last_seen.toStdString();
  devices::add_custom_path(entry->path, entry->alias, entry->music_dir_override);
  const std::string bytes = appdata.read_config();
  // The comma and CRLF after the old key show that it was kept and that the new data was added
  // behind it with the file's own line ends.
  EXPECT_NE(bytes.find("\"ui_theme\": \"dark\",\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"alias\": \"晨泳\",\r\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace corvalen::ui

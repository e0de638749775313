// The device backups window against a real device folder and a real library in a temporary
// APPDATA: loading, the list and its menu, the restore with its receipt, and the close rules.
// Jobs that must be caught in the middle wait at a gate in the loader or restore seam.
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "support/time_zone.h"
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "storage/db.h"
#include "storage/playlist_repo.h"
#include "ui/devices/device_backup_row.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/tasks/task_host.h"
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"
#include "util/fs.h"

#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTableWidget>
#include <QTest>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <fstream>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;
using storage::BackupLoadResult;

// What a tooltip shows, as plain text.
QString shown(const QString& tooltip) {
  // The tooltip is parsed as HTML here, as Qt does with rich text, so a raw "<b>" would vanish
  // from the result. Text compared through this helper matches only when outside names were
  // escaped before they went into the tooltip. Line breaks come back as '\n', which lets tests
  // count and split lines.
  QTextDocument doc;
  doc.setHtml(tooltip);
  return doc.toPlainText();
}

Json track(const char* title, const char* artist, const char* status) {
  // The device file name is derived from the title, so track("A", "X", "done") carries "A.mp3".
  return {{"title", title}, {"artist", artist}, {"device_name", std::string(title) + ".mp3"}, {"status", status}};
}

// With no tracks given the record holds an empty array rather than lacking the key. Records that
// must have no id are built by hand in the tests.
Json record(const char* id, const char* name, const char* updated_at, Json tracks = Json::array()) {
  return {{"id", id}, {"name", name}, {"updated_at", updated_at}, {"tracks", std::move(tracks)}};
}

// A seam job that waits at a gate. The gate opens at the latest when the object goes, and then
// every host is given the time to finish, so no worker outlives the test.
struct Gate {
  test::Latch latch;
  std::atomic<int> entered{0};
  ~Gate() {
    // Order matters: a worker blocked on the latch can't finish before it is released. The members
    // are destroyed only after this body ends, so a job holding references to them stays valid
    // while the hosts drain.
    latch.release();
    test::wait_until([] { return active_hosts().empty(); });
  }
  void release() { latch.release(); }
  bool reached() {
    // The seam raises the counter before it waits, so true means a worker is inside the job and
    // not merely scheduled.
    return test::wait_until([this] { return entered.load() > 0; });
  }
};

// Each test gets its own device folder and database path. Rows, tables and the library are read
// back through the helpers below, so tests compare what the user would see rather than internal
// records.
class BackupsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp can run more than once in a test: LoadFailuresShowWithARetry calls it for each case.
    // create_directories accepts folders that already exist, but files written earlier stay in
    // place.
    root = fs::to_path(device_dir.path()) / "SWIM";
    folders = {root, root / ".corvalen"};
    stdfs::create_directories(folders.data_root / "playlists");
    db = appdata.root() / "library.db";
  }
  void TearDown() override {
    // The seams are static and outlive a test, and may hold references to a Gate that went with
    // the test body. An empty function puts the built-in job back, so the next test can't call
    // into a dead gate.
    DeviceBackupsDialog::set_loader({});
    DeviceBackupsDialog::set_restore_job({});
    // The temporary folders are members and go after TearDown, so running jobs must end first or
    // they would work on paths being deleted.
    test::wait_until([] { return active_hosts().empty(); });
  }

  void write(const std::string& file, const std::string& bytes) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a dialog can read it.
    std::ofstream(folders.data_root / "playlists" / file, std::ios::binary) << bytes;
  }
  void write(const std::string& file, const Json& json) const { write(file, json.dump()); }

  std::unique_ptr<DeviceBackupsDialog> open(DeviceBackupsOptions options = {}) const {
    // A fixed theme makes the colour checks independent of the system. The fallback for an unset
    // theme is tested by constructing the dialog directly.
    if (!options.theme) options.theme = &LIGHT;
    return std::make_unique<DeviceBackupsDialog>(folders, QStringLiteral("SWIM"), db, options);
  }
  static bool idle(DeviceBackupsDialog& d) {
    return test::wait_until([&] { return !d.is_busy(); });
  }
  static BackupRow* row(DeviceBackupsDialog& d, int i) {
    // Looked up anew on each call. Tests don't keep the pointer across a render, because a render
    // may replace the row widgets.
    return qobject_cast<BackupRow*>(d.list_widget->itemWidget(d.list_widget->item(i)));
  }
  static QStringList names(DeviceBackupsDialog& d) {
    QStringList out;
    // Names are taken from the row widgets, in list order, so this also checks that each item has
    // its widget.
    for (int i = 0; i < d.list_widget->count(); ++i) out << row(d, i)->name()->text();
    return out;
  }
  static QStringList track_row(DeviceBackupsDialog& d, int r) {
    QStringList out;
    // The three columns are title, artist and status text.
    for (int c = 0; c < 3; ++c) out << d.track_table->item(r, c)->text();
    return out;
  }
  std::vector<QString> library_playlists() const {
    // A separate connection to the same file, so the result shows what a restore stored on disk
    // and not the state of a connection it used.
    auto conn = storage::connect(db);
    std::vector<QString> out;
    for (const auto& p : storage::PlaylistRepo(*conn).list()) out.push_back(p.name);
    return out;
  }
  // Gates the loader: the real read waits until released.
  void gate_loader(test::Latch& latch, std::atomic<int>& entered) const {
    // Latch and counter are captured by reference and must outlive every read that uses this
    // loader. The count goes up before the wait and the real read comes after it, so file changes
    // made while the gate is closed are seen by the read.
    DeviceBackupsDialog::set_loader([&latch, &entered](const devices::DeviceFolders& f) {
      ++entered;
      latch.wait();
      return QVariant::fromValue(storage::load_playlist_backups_report(f.data_root));
    });
  }

 public:
  // These are public because the arrange functions in LoadFailuresShowWithARetry reach them
  // through a BackupsWindow reference, which protected members would not allow from a derived test
  // class.
  test::TempAppData appdata;
  QTemporaryDir device_dir;
  stdfs::path root;
  devices::DeviceFolders folders;
  stdfs::path db;
};

// ---- construction and loading ----

TEST_F(BackupsWindow, OpensInTheLoadingState) {
  Gate gate;
  // The gate must be in place before the dialog exists, since construction already starts the
  // read.
  gate_loader(gate.latch, gate.entered);
  // Built without open() to leave both the device name and the theme unset: the title then falls
  // back to "设备" and the theme to current_theme().
  auto d = std::make_unique<DeviceBackupsDialog>(folders, QString(), db, DeviceBackupsOptions{});
  d->show();
  EXPECT_EQ(d->windowTitle(), QStringLiteral("歌单备份 · 设备"));
  EXPECT_EQ(d->title->text(), QStringLiteral("歌单备份 · 设备"));
  EXPECT_EQ(d->theme(), current_theme(d.get()));
  EXPECT_EQ(d->status->text(), QStringLiteral("正在读取…"));
  EXPECT_EQ(d->status->styleSheet(), QStringLiteral("color: %1; font-size: 12px;").arg(d->theme().text_muted));
  // isVisible() is true only when the window itself is shown, so these checks depend on the show()
  // above.
  for (QWidget* w : std::initializer_list<QWidget*>{d->title, d->hint, d->status, d->close_button})
    EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
  for (QWidget* w : std::initializer_list<QWidget*>{d->list_widget, d->track_table, d->unmatched_list, d->restore_note,
                                                    d->retry_button, d->restore_button, d->open_button})
    EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
  EXPECT_FALSE(d->restore_button->isEnabled());
  EXPECT_TRUE(d->restore_button->isDefault());
  EXPECT_TRUE(d->device_key.isEmpty());
  // With the list and the table hidden, the expanding spacer takes the free height and keeps the
  // loading text from being stretched over it.
  EXPECT_EQ(d->bottom_spacer()->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(d->size(), QSize(720, 560));
  EXPECT_EQ(d->minimumSize(), QSize(600, 420));
  gate.release();
  // The read is allowed to finish before the dialog is destroyed, so the test doesn't end with a
  // close in the middle of a load.
  EXPECT_TRUE(idle(*d));
}

// The whole first use: TZ Asia/Shanghai, device SWIM, one record and one broken file, restored
// twice into an empty library, then opened.
TEST_F(BackupsWindow, ShowsRestoresAndOpensARecord) {
  // The shown time is local: 07:30 UTC plus eight hours gives the 15:30 expected in the row.
  // Without a fixed zone the result would depend on the machine.
  test::ScopedTimeZone zone("Asia/Shanghai");
  write("p1.json", record("p1", "晨泳", "2025-03-01T07:30:00Z", {track("A", "X", "done"), track("B", "Y", "planned")}));
  // The explicit std::string picks the overload that writes raw bytes. As Json the text would be
  // dumped as a quoted string, which is a different kind of file.
  write("bad.json", std::string("{not json"));
  // Capturing starts before open(), because the line about the start of the read is logged during
  // construction.
  test::LogCapture logs(QStringLiteral("corvalen.ui"));
  auto d = open();
  d->show();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->windowTitle(), QStringLiteral("歌单备份 · SWIM"));
  EXPECT_EQ(d->status->text(), QStringLiteral("1 份备份可读，1 个文件异常（已跳过）"));
  EXPECT_TRUE(shown(d->status->toolTip()).startsWith(QStringLiteral("bad.json：")));
  // One broken file gives one line, so there is no line break at all.
  EXPECT_EQ(shown(d->status->toolTip()).count('\n'), 0);
  ASSERT_EQ(d->list_widget->count(), 1);
  EXPECT_EQ(row(*d, 0)->name()->text(), QStringLiteral("晨泳"));
  EXPECT_EQ(row(*d, 0)->meta()->text(), QStringLiteral("2025-03-01 15:30 · 2 首 · 已传输 1/2"));
  EXPECT_EQ(row(*d, 0)->circle(), nullptr);
  EXPECT_EQ(d->list_widget->item(0)->data(Qt::AccessibleTextRole).toString(),
            QStringLiteral("晨泳\n2025-03-01 15:30 · 2 首 · 已传输 1/2"));
  EXPECT_EQ(shown(d->list_widget->item(0)->toolTip()), QStringLiteral("晨泳\n· A — X [已传输]\n· B — Y [计划]"));
  EXPECT_EQ(d->list_widget->currentRow(), 0);
  ASSERT_EQ(d->track_table->rowCount(), 2);
  // The table and the tooltip word the same status differently: "done" is "记录已传输" here but "已传输"
  // in the tooltip.
  EXPECT_EQ(track_row(*d, 0), (QStringList{"A", "X", "记录已传输"}));
  EXPECT_EQ(track_row(*d, 1), (QStringList{"B", "Y", "计划"}));
  // Two entries at 34 pixels each plus a fixed 46 give 114. The cap on this formula is tested in
  // TrackTableShowsEveryObjectEntry.
  EXPECT_EQ(d->track_table->maximumHeight(), 34 * 2 + 46);
  EXPECT_EQ(d->list_widget->maximumHeight(), 74);
  EXPECT_EQ(d->list_widget->height(), 96);
  EXPECT_TRUE(d->restore_button->isVisible());
  EXPECT_TRUE(d->restore_button->isEnabled());
  EXPECT_TRUE(d->restore_note->isVisible());
  EXPECT_FALSE(d->retry_button->isVisible());
  EXPECT_TRUE(logs.has(INFO, QStringLiteral("设备备份读取开始: %1（设备=SWIM）").arg(fs::from_path(root))));

  d->restore_button->click();
  // The button is disabled within the click itself, before the job reports back, so a double click
  // can't start two restores.
  EXPECT_FALSE(d->restore_button->isEnabled());
  ASSERT_TRUE(idle(*d));
  // The library is empty, so neither track matches. The playlist is created all the same and the
  // missing titles are listed, which means a restore with no matches counts as a success.
  EXPECT_EQ(d->status->text(), QStringLiteral("已恢复「晨泳」：匹配 0/2 首"));
  EXPECT_EQ(d->status_tone(), QStringLiteral("ok"));
  EXPECT_EQ(shown(d->status->toolTip()), QStringLiteral("未匹配 2 首：\n  - A\n  - B"));
  EXPECT_FALSE(d->restore_button->isVisible());
  EXPECT_TRUE(d->open_button->isVisible());
  ASSERT_TRUE(d->unmatched_list->isVisible());
  EXPECT_EQ(d->unmatched_list->count(), 2);
  EXPECT_EQ(d->unmatched_list->item(1)->text(), QStringLiteral("B"));
  EXPECT_EQ(library_playlists(), (std::vector<QString>{"晨泳"}));
  EXPECT_EQ(logs.messages(INFO).filter(QStringLiteral("歌单恢复开始: ")),
            QStringList{QStringLiteral("歌单恢复开始: 备份='晨泳' 条目=2 设备根=%1").arg(fs::from_path(root))});

  // A new read clears the receipt; the next restore takes the next free name.
  d->reload();
  ASSERT_TRUE(idle(*d));
  EXPECT_FALSE(d->restore_report());
  // The reload removed the restored marker along with the receipt, so the same record offers its
  // restore again. The first playlist still owns "晨泳", hence the suffix in the new name.
  d->restore_button->click();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->restore_report()->name, QStringLiteral("晨泳 (设备)"));

  QSignalSpy opened(d.get(), &DeviceBackupsDialog::playlist_open_requested);
  bool visible_at_signal = false;
  // The lambda runs during the emit and records the state at that instant. After the click the
  // dialog is already closed, so only this can show that the signal comes before accept().
  QObject::connect(d.get(), &DeviceBackupsDialog::playlist_open_requested,
                   [&] { visible_at_signal = d->isVisible() && d->result() == 0; });
  d->open_button->click();
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened.at(0).at(0).toLongLong(), d->restore_report()->playlist_id);
  EXPECT_TRUE(visible_at_signal);
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_FALSE(d->isVisible());
}

TEST_F(BackupsWindow, LoadFailuresShowWithARetry) {
  // Each case arranges one fault, names the start of the expected status text, and then goes
  // through the same checks and the same recovery by retry.
  struct Case {
    const char* what;
    std::function<void(BackupsWindow&)> arrange;
    QString status;
  };
  const std::vector<Case> cases = {
      {"playlists is a file",
       [](BackupsWindow& t) {
         // This case has to come first: remove() throws on a folder that isn't empty, and the
         // recovery step at the end of each case leaves a.json behind.
         stdfs::remove(t.folders.data_root / "playlists");
         std::ofstream(t.folders.data_root / "playlists") << "x";
       },
       QStringLiteral("读取设备歌单备份失败：备份路径不是目录")},
      {"the read raises",
       [](BackupsWindow&) {
         // The exception is thrown inside the job, so it has to be turned into a failed load
         // rather than escape the worker.
         DeviceBackupsDialog::set_loader([](const devices::DeviceFolders&) -> QVariant {
           throw std::system_error(EIO, std::generic_category(), "/media/u/SWIM");
         });
       },
       LOAD_ERROR_PREFIX + QStringLiteral("：")},
      {"a result of another kind",
       [](BackupsWindow&) {
         // The result travels as a QVariant, so a wrong type shows only at run time. An int stands
         // for any payload that isn't a BackupLoadResult.
         DeviceBackupsDialog::set_loader([](const devices::DeviceFolders&) { return QVariant(42); });
       },
       LOAD_ERROR_PREFIX + QStringLiteral("：")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.arrange(*this);
    test::LogCapture logs(QStringLiteral("corvalen.ui"));
    auto d = open();
    d->show();
    ASSERT_TRUE(idle(*d));
    // Only the start is compared, because the rest is the error's own text and can vary with the
    // system.
    EXPECT_TRUE(d->status->text().startsWith(c.status)) << d->status->text().toStdString();
    EXPECT_EQ(d->status_tone(), QStringLiteral("danger"));
    EXPECT_EQ(d->status->styleSheet(), QStringLiteral("color: %1; font-size: 12px;").arg(LIGHT.danger_fg));
    EXPECT_TRUE(d->retry_button->isVisible());
    EXPECT_FALSE(d->restore_button->isVisible());
    EXPECT_FALSE(d->list_widget->isVisible());
    EXPECT_FALSE(d->load_result());
    EXPECT_TRUE(d->backups().empty());
    // The danger tone survives a theme switch, in the new theme's colour.
    d->apply_theme(DARK);
    EXPECT_EQ(d->status->styleSheet(), QStringLiteral("color: %1; font-size: 12px;").arg(DARK.danger_fg));
    // The wrong-type case has a message without system error text, so it can be compared in full.
    // The capture is created per case, so errors of earlier cases don't count.
    if (std::string(c.what) == "a result of another kind") {
      EXPECT_EQ(logs.messages(ERROR),
                QStringList{QStringLiteral("设备备份读取失败: 读取结果形状无效（%1）").arg(fs::from_path(root))});
    }
    // Retry reads again; with the fault gone the records show.
    DeviceBackupsDialog::set_loader({});
    std::error_code ec;
    // The error code overload is used because only the first case has a plain file here. In the
    // later cases the folder still holds a.json, the removal fails, and that is ignored;
    // create_directories then makes sure a folder exists either way.
    stdfs::remove(folders.data_root / "playlists", ec);
    stdfs::create_directories(folders.data_root / "playlists");
    write("a.json", record("a", "晨泳", "2025-03-01T07:30:00Z"));
    d->retry_button->click();
    ASSERT_TRUE(idle(*d));
    EXPECT_EQ(d->status->text(), QStringLiteral("1 份备份可读"));
    EXPECT_FALSE(d->retry_button->isVisible());
  }
}

TEST_F(BackupsWindow, EmptyDevicesSayWhatTheyHold) {
  // No backups folder at all: no records and no error.
  stdfs::remove_all(folders.data_root);
  {
    // The inner scope destroys this dialog before the folder is filled for the second half.
    auto d = open();
    d->show();
    ASSERT_TRUE(idle(*d));
    EXPECT_EQ(d->status->text(), EMPTY_NO_BACKUP);
    EXPECT_EQ(d->status_tone(), QStringLiteral("muted"));
    EXPECT_FALSE(d->retry_button->isVisible());
    EXPECT_FALSE(d->restore_button->isVisible());
    EXPECT_FALSE(d->list_widget->isVisible());
  }
  // Only broken files: they are counted, listed in the tooltip, and a retry is offered.
  stdfs::create_directories(folders.data_root / "playlists");
  // Both files are valid JSON, yet neither is a record: one is an array, the other an object
  // without the expected fields. Broken therefore means more than a parse error.
  write("a&b.json", std::string("[1]"));
  write("c.json", std::string("{}"));
  auto d = open();
  d->show();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->status->text(), EMPTY_NO_BACKUP + QStringLiteral("\n另有 2 个文件损坏，已跳过。"));
  // One line per file, in file name order. The "&" must survive the trip through HTML unchanged.
  const QStringList lines = shown(d->status->toolTip()).split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("a&b.json：")));
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("c.json：")));
  // A retry is offered here but not for a missing folder: skipped files are a fault that may pass,
  // no backups at all is a normal state.
  EXPECT_TRUE(d->retry_button->isVisible());
  EXPECT_FALSE(d->restore_button->isVisible());
  EXPECT_FALSE(d->restore_button->isEnabled());
  EXPECT_FALSE(d->open_button->isVisible());
}

// ---- the list ----

TEST_F(BackupsWindow, NewestFirstAndTiesKeepFileOrder) {
  test::ScopedTimeZone zone("Asia/Shanghai");
  // A time that can't be parsed sorts as 0, below every real date, and so does the empty one in
  // 3.json. Between the two the file order decides, which puts this record before "empty".
  write("1.json", record("a", "yesterday-rec", "yesterday"));
  write("2.json", record("b", "mar2", "2025-03-02T08:00:00Z"));
  write("3.json", record("c", "empty", ""));
  write("4.json", record("d", "mar1", "2025-03-01 09:00:00"));
  write("5.json", record("e", "utc8", "2025-03-01T08:00:00Z"));       // 16:00 local
  write("6.json", record("f", "local8", "2025-03-01T08:00:00.500"));  // 08:00 local
  write("7.json", record("g", "mar1-tie", "2025-03-01 09:00:00"));
  auto d = open();
  d->show();
  ASSERT_TRUE(idle(*d));
  // In Shanghai time the keys are Mar 2 16:00, Mar 1 16:00, twice 09:00, 08:00:00.5, then two
  // zeros. "utc8" and "local8" carry the same clock digits but lie eight hours apart, since only a
  // "Z" marks UTC.
  EXPECT_EQ(names(*d), (QStringList{"mar2", "utc8", "mar1", "mar1-tie", "local8", "yesterday-rec", "empty"}));
  QStringList ids;
  // backups() must be in the order of the rows, because a row number is only useful if it finds
  // the matching record.
  for (const Json& b : d->backups()) ids << json_text_form(b["id"]);
  EXPECT_EQ(ids, (QStringList{"b", "e", "d", "g", "f", "a", "c"}));
  // Seven rows get far less than seven times the 74 allowed for one, so the list scrolls instead
  // of pushing the table out of the window.
  EXPECT_EQ(d->list_widget->maximumHeight(), 206);
  EXPECT_EQ(row(*d, 6)->meta()->text(), QStringLiteral("时间未知 · 0 首 · 已传输 0/0"));
  // An unreadable time is shown as written, while an empty one gets the "unknown" text.
  EXPECT_EQ(row(*d, 5)->meta()->text(), QStringLiteral("yesterday · 0 首 · 已传输 0/0"));
  // The sort key itself, on the form the program writes and on local times.
  EXPECT_EQ(DeviceBackupsDialog::_backup_sort_key(record("x", "x", "2025-03-01T08:00:00Z")), 1740816000.0);
  // Without a "Z" the time is local: 08:00 in Shanghai is 00:00 UTC, 28800 seconds less than the
  // key above. A bare date means local midnight, another 28800 less, and an impossible date gives
  // 0.
  EXPECT_EQ(DeviceBackupsDialog::_backup_sort_key(record("x", "x", "2025-03-01T08:00:00")), 1740787200.0);
  EXPECT_EQ(DeviceBackupsDialog::_backup_sort_key(record("x", "x", "2025-03-01")), 1740758400.0);
  EXPECT_EQ(DeviceBackupsDialog::_backup_sort_key(record("x", "x", "2025-02-30")), 0.0);
}

TEST_F(BackupsWindow, FocusSelectsNowOrAtTheNextRender) {
  write("a.json", record("a", "a", "2025-03-05T00:00:00Z"));
  write("b.json", record("b", "b", "2025-03-04T00:00:00Z"));
  write("c.json", record("c", "c", "2025-03-03T00:00:00Z"));
  write("d.json", record("d", "d", "2025-03-02T00:00:00Z"));
  // The id given in the options is replaced by the later focus_backup("b"), so the first render
  // selects row 1 and not row 2.
  auto d = open({.focus_backup_id = QStringLiteral("c")});
  d->focus_backup(QStringLiteral("b"));  // during the load: only remembered
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->list_widget->currentRow(), 1);
  d->focus_backup(QStringLiteral("d"));
  EXPECT_EQ(d->list_widget->currentRow(), 3);
  // An unknown id leaves the selection alone for now but is still remembered, which matters at the
  // next render.
  d->focus_backup(QStringLiteral("nope"));
  EXPECT_EQ(d->list_widget->currentRow(), 3);
  // The focus id stays: a new render selects the newest, as no record has it.
  d->list_widget->setCurrentRow(2);
  // Used here only to force a render: the mode was already off, and the call redraws the list
  // anyway.
  d->set_scene_mode(false);
  EXPECT_EQ(d->list_widget->currentRow(), 0);
  d->focus_backup(QStringLiteral("c"));
  d->list_widget->setCurrentRow(0);
  // The remembered id "c" wins over the row picked by hand, so the render goes back to row 2.
  d->set_scene_mode(false);
  EXPECT_EQ(d->list_widget->currentRow(), 2);
}

TEST_F(BackupsWindow, RowMenusEmitTrimmedIdsAndOnlyWhereDeletionIsPossible) {
  // The id has blanks around it to show that the signal carries the trimmed form "abc".
  write("1.json", record(" abc ", "晨泳", "2025-03-04T00:00:00Z"));
  write("2.json", record("device-songs", "设备上的歌", "2025-03-03T00:00:00Z"));
  write("3.json", Json{{"name", "无标识"}, {"updated_at", "2025-03-02T00:00:00Z"}, {"tracks", Json::array()}});
  auto d = open({.can_delete = true});
  ASSERT_TRUE(idle(*d));
  QSignalSpy deletes(d.get(), &DeviceBackupsDialog::delete_requested);
  // The caller owns the menu it gets, hence the unique_ptr. The calls that return null have
  // nothing to free.
  std::unique_ptr<QMenu> menu(d->row_menu(d->list_widget->item(0)));
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("删除设备歌单…"));
  EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("删除设备歌单及歌曲文件…"));
  EXPECT_TRUE(menu->actions()[0]->isEnabled());
  // Triggered in reverse order, so the recorded arguments prove that each action carries its own
  // mode and not one taken from its position.
  menu->actions()[1]->trigger();
  menu->actions()[0]->trigger();
  ASSERT_EQ(deletes.count(), 2);
  EXPECT_EQ(deletes.at(0), (QVariantList{"abc", "files"}));
  EXPECT_EQ(deletes.at(1), (QVariantList{"abc", "record"}));
  EXPECT_EQ(d->list_widget->count(), 3);                     // nothing changes before the opener reloads
  EXPECT_EQ(d->row_menu(d->list_widget->item(1)), nullptr);  // device songs
  EXPECT_EQ(d->row_menu(d->list_widget->item(2)), nullptr);  // no id
  EXPECT_EQ(d->row_menu(nullptr), nullptr);

  auto locked = open({.can_delete = false});
  ASSERT_TRUE(idle(*locked));
  // Without permission the menu still appears with its actions greyed out. It is missing only for
  // records that can't be deleted at all.
  std::unique_ptr<QMenu> disabled(locked->row_menu(locked->list_widget->item(0)));
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->actions()[0]->isEnabled());
  EXPECT_FALSE(disabled->actions()[1]->isEnabled());

  // Busy (a restore runs): disabled as well.
  Gate gate;
  DeviceBackupsDialog::set_restore_job([&gate](const stdfs::path&, const devices::DeviceFolders&, const Json&) {
    ++gate.entered;
    gate.latch.wait();
    return QVariant::fromValue(DeviceBackupsDialog::RestoreReport{});
  });
  // click() needs an enabled button but not a visible one, so the dialog is never shown here.
  d->restore_button->click();
  ASSERT_TRUE(gate.reached());
  // The menu is built while the restore waits at the gate, because the enabled state is set when
  // the menu is made.
  std::unique_ptr<QMenu> busy(d->row_menu(d->list_widget->item(0)));
  EXPECT_FALSE(busy->actions()[0]->isEnabled());
  gate.release();
  EXPECT_TRUE(idle(*d));
}

TEST_F(BackupsWindow, SceneModeShowsTheDeviceTicksReadOnly) {
  write("a.json", record("a", "晨泳", "2025-03-02T00:00:00Z", {track("A", "X", "done")}));
  write("b.json", record("b", "", "2025-03-01T00:00:00Z", {track("B", "Y", "done")}));
  // The parking log shows only a; the panel memory remembers both: disk wins, memory untouched.
  std::ofstream(folders.data_root / "parked.json") << R"({"state": "stable", "checked": ["a"]})";
  const stdfs::path memory = folders.data_root / "playlists" / "scene-ui.json";
  std::ofstream(memory) << R"({"version": 1, "checked": ["a", "b"], "guide_seen": true})";
  // The bytes are kept to prove later that showing the ticks doesn't rewrite the panel's file.
  const std::string memory_bytes = fs::read_file(memory);
  auto d = open();
  d->set_scene_mode(true);  // before any result: only the flag
  ASSERT_TRUE(idle(*d));
  // scene-ui.json lies in the same folder as the records but must not be listed as one, so the
  // count stays at two.
  ASSERT_EQ(d->list_widget->count(), 2);
  ASSERT_NE(row(*d, 0)->circle(), nullptr);
  EXPECT_TRUE(row(*d, 0)->circle()->is_checked());
  EXPECT_FALSE(row(*d, 1)->circle()->is_checked());
  // The circle lets mouse events through to the list below, which makes it a display and not a
  // switch.
  EXPECT_TRUE(row(*d, 0)->circle()->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(row(*d, 0)->circle()->toolTip(), QStringLiteral("场景勾选状态；切换请用左栏「设备歌单」场景模式"));
  // A record with an empty name is shown by its id, while its tooltip falls back to a general
  // name.
  EXPECT_EQ(row(*d, 1)->name()->text(), QStringLiteral("歌单 b"));
  EXPECT_TRUE(
      shown(d->list_widget->item(0)->toolTip())
          .startsWith(QStringLiteral("『晨泳』· 显示中：歌曲在设备上可见。点击圆圈即停放隐藏（不删除）。\n晨泳\n")));
  EXPECT_TRUE(
      shown(d->list_widget->item(1)->toolTip())
          .startsWith(QStringLiteral("『设备歌单』· 停放中：设备上不可见（文件保留）。点击圆圈即恢复显示。\n")));
  EXPECT_EQ(fs::read_file(memory), memory_bytes);

  // A press on a circle only selects its row.
  d->show();
  d->list_widget->setCurrentRow(0);
  QWidget* circle = row(*d, 1)->circle();
  // The point is translated to viewport coordinates, because the click is sent to the viewport.
  // The window has to be shown first so that the rows have their real positions.
  const QPoint at = circle->mapTo(d->list_widget->viewport(), QPoint(10, 10));
  QTest::mouseClick(d->list_widget->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(d->list_widget->currentRow(), 1);
  EXPECT_FALSE(row(*d, 1)->circle()->is_checked());

  // Unplugged: a redraw keeps the ticks as read, and a new read of the records (kept elsewhere)
  // shows every circle empty. Back to normal: no circles, the plain tooltip.
  const storage::BackupLoadResult kept = *d->load_result();
  // Renaming the root stands in for unplugging: the paths in folders no longer exist, while the
  // database in APPDATA is untouched.
  stdfs::rename(root, root.parent_path() / "gone");
  d->set_scene_mode(true);
  EXPECT_TRUE(row(*d, 0)->circle()->is_checked());
  DeviceBackupsDialog::set_loader([kept](const devices::DeviceFolders&) { return QVariant::fromValue(kept); });
  d->reload();
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(d->list_widget->count(), 2);
  // The ticks are read again together with the records. With no parking log to be found nothing
  // counts as shown, so even "a" loses its tick.
  EXPECT_FALSE(row(*d, 0)->circle()->is_checked());
  d->set_scene_mode(false);
  EXPECT_EQ(row(*d, 0)->circle(), nullptr);
  EXPECT_TRUE(shown(d->list_widget->item(0)->toolTip()).startsWith(QStringLiteral("晨泳\n")));
}

// Names and file names from the device read back as written, in rows, tooltips and the status.
TEST_F(BackupsWindow, OutsideTextShowsAsWritten) {
  write("x.json", record("x", "<b>x</b>", "2025-03-01T00:00:00Z", {track("<i>t</i>", "a&b", "done")}));
  write("a&b.json", std::string("[]"));
  auto d = open();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(row(*d, 0)->name()->text(), QStringLiteral("<b>x</b>"));
  // Plain text must be set explicitly, because a QLabel by default guesses the format and would
  // render "<b>x</b>" as bold.
  EXPECT_EQ(row(*d, 0)->name()->textFormat(), Qt::PlainText);
  EXPECT_EQ(row(*d, 0)->meta()->textFormat(), Qt::PlainText);
  EXPECT_EQ(d->status->textFormat(), Qt::PlainText);
  EXPECT_EQ(d->title->textFormat(), Qt::PlainText);
  EXPECT_EQ(shown(d->list_widget->item(0)->toolTip()), QStringLiteral("<b>x</b>\n· <i>t</i> — a&b [已传输]"));
  EXPECT_TRUE(shown(d->status->toolTip()).startsWith(QStringLiteral("a&b.json：")));
}

// A cover named by a record is only looked up when it is one safe file name.
TEST_F(BackupsWindow, CoverNamesMustBeSafe) {
  const stdfs::path covers = folders.data_root / "covers";
  stdfs::create_directories(covers);
  QImage red(8, 8, QImage::Format_RGB32);
  red.fill(QColor("#ff0000"));
  ASSERT_TRUE(red.save(fs::from_path(covers / "c.png")));
  // A second red image outside the covers folder, one level up, where the name ".." of the other
  // record leads.
  ASSERT_TRUE(red.save(fs::from_path(folders.data_root / "outside.png")));
  Json good = record("a", "a", "2025-03-03T00:00:00Z");
  // A full Windows path is cut down to its last part, so "c.png" is found in this device's own
  // covers folder.
  good["cover"] = "D:\\sync\\covers\\c.png";
  Json escaping = record("b", "b", "2025-03-02T00:00:00Z");
  escaping["cover"] = "..";
  write("a.json", good);
  write("b.json", escaping);
  auto d = open();
  ASSERT_TRUE(idle(*d));
  const QImage shown_good = row(*d, 0)->cover()->pixmap().toImage();
  EXPECT_TRUE(test::pixel_is(shown_good, {24, 24}, "#ff0000"));
  const QImage shown_bad = row(*d, 1)->cover()->pixmap().toImage();
  // The refused name still gives a row with a cover image, just not the red one.
  EXPECT_FALSE(test::pixel_is(shown_bad, {24, 24}, "#ff0000"));
  // The cover was read with the records: a redraw needs no file.
  stdfs::remove_all(covers);
  d->set_scene_mode(true);
  EXPECT_TRUE(test::pixel_is(row(*d, 0)->cover()->pixmap().toImage(), {24, 24}, "#ff0000"));
}

// ---- tracks and the receipt texts ----

TEST_F(BackupsWindow, TrackTableShowsEveryObjectEntry) {
  // The title falls back to the device file name and then to "?". The status is trimmed and
  // compared without case, so " DONE " counts as done; a status such as "failed" shows as
  // unconfirmed.
  Json tracks = Json::array({Json{{"title", ""}, {"device_name", "a.mp3"}, {"status", " DONE "}},
                             Json{{"status", "Planned"}}, Json{{"title", "C"}, {"artist", "Z"}, {"status", "failed"}}});
  write("a.json", record("a", "a", "2025-03-01T00:00:00Z", tracks));
  auto d = open();
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(d->track_table->rowCount(), 3);
  EXPECT_EQ(track_row(*d, 0), (QStringList{"a.mp3", "", "记录已传输"}));
  EXPECT_EQ(track_row(*d, 1), (QStringList{"?", "", "计划"}));
  EXPECT_EQ(track_row(*d, 2), (QStringList{"C", "Z", "未确认"}));
  EXPECT_FALSE(d->track_table->item(0, 0)->flags() & Qt::ItemIsEditable);
  // Both sides of the cap: 8 entries need 34 * 8 + 46 = 318 and fit, 9 would need 352 and are held
  // at 320. An empty table keeps the fixed 46.
  for (const auto& [entries, height] : std::vector<std::pair<int, int>>{{0, 46}, {8, 318}, {9, 320}, {100, 320}}) {
    Json many = Json::array();
    for (int i = 0; i < entries; ++i) many.push_back({{"title", "t"}});
    // The same file is overwritten and read by the same dialog, so the height must also shrink and
    // grow between reads and not only be right at the first.
    write("a.json", record("a", "a", "2025-03-01T00:00:00Z", many));
    d->reload();
    ASSERT_TRUE(idle(*d));
    EXPECT_EQ(d->track_table->maximumHeight(), height) << entries;
  }
}

TEST(RestoreReceipt, HeadlineAndDetails) {
  DeviceBackupsDialog::RestoreReport report;
  report.name = QStringLiteral("晨泳");
  report.total = 20;
  report.matched = 18;
  EXPECT_EQ(DeviceBackupsDialog::_restore_result_headline(report), QStringLiteral("已恢复「晨泳」：匹配 18/20 首"));
  // Without titles there is no detail text, even though 18 of 20 leaves two unmatched: the details
  // come from the title list, not from the counts.
  EXPECT_EQ(DeviceBackupsDialog::_restore_result_details(report), QString());
  // Three titles give "3 首" although 20 - 18 is 2, again because the list itself is counted. The
  // duplicates follow on a line of their own.
  report.unmatched_titles = {"A", "B", "C"};
  report.duplicates = 2;
  EXPECT_EQ(DeviceBackupsDialog::_restore_result_details(report),
            QStringLiteral("未匹配 3 首：\n  - A\n  - B\n  - C\n备份中重复 2 首，已去重"));
}

// ---- the restore and its marker ----

// The marker is the record whose restore started: a selection change during the restore
// neither marks the other record nor hides its restore.
TEST_F(BackupsWindow, RestoredMarkerFollowsTheStartedRecord) {
  write("a.json", record("a", "晨泳", "2025-03-02T00:00:00Z", {track("A", "X", "done")}));
  write("b.json", record("b", "夜跑", "2025-03-01T00:00:00Z", {track("B", "Y", "done")}));
  Gate gate;
  DeviceBackupsDialog::set_restore_job([&gate](const stdfs::path& db, const devices::DeviceFolders& f, const Json& b) {
    // The job stops before it opens the database, so the selection can change while the restore
    // has started but written nothing. After the gate the real restore runs.
    ++gate.entered;
    gate.latch.wait();
    auto conn = storage::connect(db);
    return QVariant::fromValue(application::playlist_restore::restore_backup(*conn, b, f));
  });
  auto d = open();
  d->show();
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(d->list_widget->currentRow(), 0);
  d->restore_button->click();
  ASSERT_TRUE(gate.reached());
  EXPECT_TRUE(d->is_restoring());
  // From here the selected record and the one being restored differ, which is the state that the
  // rest of the test depends on.
  d->list_widget->setCurrentRow(1);
  EXPECT_TRUE(d->restore_button->isVisible());
  EXPECT_FALSE(d->restore_button->isEnabled());  // one restore at a time
  gate.release();
  ASSERT_TRUE(idle(*d));
  EXPECT_FALSE(d->is_restoring());
  EXPECT_EQ(d->restore_report()->name, QStringLiteral("晨泳"));
  EXPECT_EQ(d->list_widget->currentRow(), 1);
  EXPECT_TRUE(d->restore_button->isVisible());  // b offers its own restore
  EXPECT_TRUE(d->restore_button->isEnabled());
  EXPECT_EQ(d->restore_button->text(), QStringLiteral("恢复到电脑歌单"));
  // The marker is checked in both directions: going back to the first record hides its restore,
  // and the second one still offers its own.
  d->list_widget->setCurrentRow(0);
  EXPECT_FALSE(d->restore_button->isVisible());  // a shows as restored
  d->list_widget->setCurrentRow(1);
  EXPECT_TRUE(d->restore_button->isEnabled());
}

TEST_F(BackupsWindow, RestoreFailuresLeaveTheLibraryAndOfferTheRestoreAgain) {
  write("a.json", record("a", "晨泳", "2025-03-02T00:00:00Z", {track("A", "X", "done")}));
  stdfs::create_directories(db);  // a folder where the database file belongs
  test::LogCapture logs(QStringLiteral("corvalen.ui"));
  auto d = open();
  d->show();
  ASSERT_TRUE(idle(*d));
  // Opening the library fails because its path is a folder. The failure has to end the busy state
  // and enable the button again, or the user could never retry.
  d->restore_button->click();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->status->text(), QStringLiteral("恢复失败，请检查曲库后重试"));
  EXPECT_EQ(d->status_tone(), QStringLiteral("danger"));
  EXPECT_FALSE(shown(d->status->toolTip()).isEmpty());
  EXPECT_TRUE(d->restore_button->isVisible());
  EXPECT_TRUE(d->restore_button->isEnabled());
  EXPECT_FALSE(d->open_button->isVisible());
  EXPECT_FALSE(d->restore_report());
  const QStringList errors = logs.messages(ERROR).filter(QStringLiteral("歌单恢复失败: "));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].endsWith(QStringLiteral("（备份=晨泳）")));

  // With no record selected the restore asks for one.
  d->list_widget->setCurrentRow(-1);
  // click() does nothing on a disabled button, so it is enabled by hand to reach the check inside
  // the restore itself.
  d->restore_button->setEnabled(true);
  d->restore_button->click();
  EXPECT_EQ(d->status->text(), QStringLiteral("先在列表里选择一份备份"));
  EXPECT_FALSE(d->is_busy());
}

// ---- lifecycle ----

TEST_F(BackupsWindow, CloseDuringALoadHidesNowAndFinishesAfterIt) {
  write("a.json", record("a", "晨泳", "2025-03-02T00:00:00Z"));
  // Both ways out must behave alike: close() goes through the close event, reject() is what Escape
  // calls.
  for (const char* how : {"close", "reject"}) {
    SCOPED_TRACE(how);
    Gate gate;
    gate_loader(gate.latch, gate.entered);
    auto d = open();
    d->show();
    ASSERT_TRUE(gate.reached());
    QSignalSpy finished(d.get(), &QDialog::finished);
    // The read is stuck at the gate, so the wait runs into its 50 ms limit and returns false.
    EXPECT_FALSE(d->wait_for_load(50));
    if (std::string(how) == "close")
      EXPECT_FALSE(d->close());
    else
      d->reject();
    EXPECT_FALSE(d->isVisible());
    EXPECT_TRUE(d->is_closing());
    // The window is hidden at once, but finished is held back until the worker is done, so an
    // owner that deletes the dialog on that signal doesn't do so under a running read.
    EXPECT_EQ(finished.count(), 0);
    gate.release();
    EXPECT_TRUE(d->wait_for_load(2000));
    ASSERT_TRUE(test::wait_until([&] { return finished.count() > 0; }));
    // More events are pumped after the first signal so that a second finished would show up in the
    // count.
    test::pump_events(30);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
    // A result that arrives after the close is dropped and not rendered, so neither the records
    // nor the list are filled.
    EXPECT_FALSE(d->load_result());
    EXPECT_EQ(d->list_widget->count(), 0);
  }
}

TEST_F(BackupsWindow, CloseDuringARestoreIsRefused) {
  write("a.json", record("a", "晨泳", "2025-03-02T00:00:00Z"));
  Gate gate;
  DeviceBackupsDialog::set_restore_job([&gate](const stdfs::path&, const devices::DeviceFolders&, const Json&) {
    ++gate.entered;
    gate.latch.wait();
    // The report is made up and leaves both counts at their defaults, hence "0/0" in the final
    // status. The library isn't touched.
    DeviceBackupsDialog::RestoreReport report;
    report.name = QStringLiteral("晨泳");
    return QVariant::fromValue(report);
  });
  auto d = open();
  d->show();
  ASSERT_TRUE(idle(*d));
  d->restore_button->click();
  ASSERT_TRUE(gate.reached());
  QSignalSpy finished(d.get(), &QDialog::finished);
  EXPECT_FALSE(d->close());
  EXPECT_EQ(d->status->text(), QStringLiteral("正在完成恢复，请稍候…"));
  // A redraw during the restore must not end the refusal: all ways of closing are tried again
  // after it.
  d->set_scene_mode(false);
  d->reject();
  d->close_button->click();
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(finished.count(), 0);
  gate.release();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->status->text(), QStringLiteral("已恢复「晨泳」：匹配 0/0 首"));
  // The refusal is tied to the running restore only. Once it has ended the same close() succeeds
  // and finished comes exactly once.
  EXPECT_TRUE(d->close());
  EXPECT_EQ(finished.count(), 1);
}

// A read whose thread has ended while its results still wait in the event queue is superseded
// by a new one; its result and its end are dropped.
TEST_F(BackupsWindow, StaleReadsAreDropped) {
  write("a.json", record("a", "晨泳", "2025-03-02T00:00:00Z"));
  test::LogCapture logs(QStringLiteral("corvalen.ui"));
  auto d = open();
  // No events may be processed between this wait and the click on retry, or the first result would
  // be delivered normally and nothing would be stale.
  ASSERT_TRUE(d->wait_for_load(2000));  // thread ended, nothing delivered yet
  Gate gate;
  // Set after the first read has ended, so only the second one stops at the gate.
  gate_loader(gate.latch, gate.entered);
  d->retry_button->click();  // a second read
  ASSERT_TRUE(gate.reached());
  test::pump_events(50);  // the first read's result and end arrive now
  EXPECT_TRUE(logs.has(DEBUG, QStringLiteral("设备备份读取结果过期，已丢弃（generation=1）")));
  EXPECT_EQ(d->list_widget->count(), 0);
  // The late end of the first read must not be taken for the end of the second, or the dialog
  // would look idle while a worker still runs.
  EXPECT_FALSE(d->wait_for_load(20));  // still waiting for the second read
  gate.release();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->list_widget->count(), 1);
  EXPECT_EQ(logs.messages(INFO).filter(QStringLiteral("设备备份读取完成")).size(), 1);
}

// reload during a read queues one more read, so a record deleted meanwhile does not stay listed.
TEST_F(BackupsWindow, ReloadDuringAReadReadsAgainAfterIt) {
  write("a.json", record("a", "晨泳", "2025-03-02T00:00:00Z"));
  write("b.json", record("b", "夜跑", "2025-03-01T00:00:00Z"));
  test::LogCapture logs(QStringLiteral("corvalen.ui"));
  Gate gate;
  gate_loader(gate.latch, gate.entered);
  auto d = open();
  ASSERT_TRUE(gate.reached());
  stdfs::remove(folders.data_root / "playlists" / "b.json");
  // Two reloads during one read are merged into a single follow-up, and the retry adds none, so
  // two reads take place in all.
  d->reload();
  d->reload();
  d->retry_button->click();  // retry stays single-flight
  gate.release();
  ASSERT_TRUE(idle(*d));
  // The gated read looks at the disk only after the release, when b.json is already gone. The
  // count of two starts is therefore what proves the follow-up read; the names alone would not.
  EXPECT_EQ(logs.messages(INFO).filter(QStringLiteral("设备备份读取开始")).size(), 2);
  EXPECT_EQ(names(*d), QStringList{"晨泳"});
}

TEST_F(BackupsWindow, ReloadKeepsTheCurrentRecordWhileItExists) {
  write("a.json", record("a", "晨泳", "2025-03-03T00:00:00Z"));
  write("b.json", record("b", "夜跑", "2025-03-02T00:00:00Z"));
  write("c.json", Json{{"name", "无标识"}, {"updated_at", "2025-03-01T00:00:00Z"}, {"tracks", Json::array()}});
  auto d = open();
  ASSERT_TRUE(idle(*d));
  d->list_widget->setCurrentRow(1);
  d->reload();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->list_widget->currentRow(), 1);
  stdfs::remove(folders.data_root / "playlists" / "b.json");
  d->reload();
  ASSERT_TRUE(idle(*d));
  // The selected record no longer exists, so the selection falls back to the newest one.
  EXPECT_EQ(d->list_widget->currentRow(), 0);
  d->list_widget->setCurrentRow(1);  // the record without an id: not found again by name
  d->reload();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->list_widget->currentRow(), 0);
}

}  // namespace
}  // namespace corvalen::ui

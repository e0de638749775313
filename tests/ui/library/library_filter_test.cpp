// The music-folder chips and the filter panel around them.
#include "ui/library/library_filter.h"

#include "support/log_capture.h"
#include "ui/common/folder_chip.h"
#include "ui/ui_test_support.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

using application::FolderNode;
using application::KIND_EXACT;
using application::KIND_SUB;
using application::RootGroup;

// Builds small sets of music folders and feeds them to the chip tree and to the panel that wraps
// it. Ticked chips become a FolderFilter, and a rebuild carries the unticked paths over to the new
// chips. The tests read the chips through labels(), count filter_changed, and trigger the context
// menu's actions to see which root they name. The panel adds the empty state and the two bulk
// buttons and relays the tree's signals.
RootGroup group(const QString& root, std::vector<FolderNode> nodes) { return {root, std::move(nodes)}; }
FolderNode sub(const QString& path, const QString& label, int64_t count = 1) { return {path, label, KIND_SUB, count}; }
// The node for tracks lying directly in a root. Its path is the root itself, and its chip shows
// the folder's name, so "/m" reads "m" and not the label given here.
FolderNode own(const QString& path, int64_t count = 1) { return {path, QStringLiteral("(根)"), KIND_EXACT, count}; }

// Only the count of /m/Pop varies. That is enough to make the groups differ and force a rebuild
// with the same paths.
std::vector<RootGroup> music(int64_t pop_count = 3) {
  return {group("/m", {own("/m"), sub("/m/Pop", "Pop", pop_count), sub("/m/Rock", "Rock")}),
          group("/n", {sub("/n/Jazz", "Jazz")})};
}

QStringList labels(const LibraryFolderTree& tree) {
  QStringList out;
  for (const FolderChip* chip : tree.nodes()) out << chip->full_label() + ':' + chip->kind();
  return out;
}

// Takes ownership of the menu and deletes it once the texts are copied.
QStringList menu_texts(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions()) out << a->text();
  delete menu;
  return out;
}

TEST(FolderTree, ChipsDescribeTheGroupsAndTheFilter) {
  LibraryFolderTree tree;
  tree.set_groups({});  // the empty signature: nothing to rebuild
  EXPECT_EQ(tree.node_count(), 0);
  EXPECT_EQ(tree.filter_args(), FolderFilter());
  EXPECT_FALSE(tree.is_filtered());
  EXPECT_TRUE(tree.all_checked());

  tree.set_groups(music());
  EXPECT_EQ(labels(tree), (QStringList{"m:exact", "Pop:sub", "Rock:sub", "Jazz:sub"}));
  EXPECT_EQ(tree.group_count(), 2);
  EXPECT_EQ(tree.find_node("/m/Pop")->toolTip().contains("/m/Pop"), true);
  EXPECT_EQ(tree.filter_args(), FolderFilter());

  QSignalSpy changed(&tree, &LibraryFolderTree::filter_changed);
  // The result tells whether the path has a chip, not whether something changed: the repeated call
  // returns true without a signal, and the unknown path returns false.
  EXPECT_TRUE(tree.set_node_checked("/m/Rock", false));
  EXPECT_TRUE(tree.set_node_checked("/m/Rock", false));  // no change: no signal
  EXPECT_FALSE(tree.set_node_checked("/nowhere", false));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(tree.is_filtered());
  // The first list holds the ticked sub-folders, the second the ticked roots that admit only their
  // direct tracks.
  EXPECT_EQ(tree.filter_args(), FolderFilter(QStringList{"/m/Pop", "/n/Jazz"}, QStringList{"/m"}));

  tree.set_all_checked(false);
  // Two empty lists admit nothing, which differs from the default filter that stands for no
  // restriction. Mixing them up would turn an empty selection into the whole library.
  EXPECT_EQ(tree.filter_args(), FolderFilter(QStringList{}, QStringList{}));  // nothing admitted
  EXPECT_EQ(tree.checked_count(), 0);
  tree.set_all_checked(true);
  tree.set_all_checked(true);
  // One single toggle and three bulk calls make 4. The last bulk call changes no chip and still
  // emits.
  EXPECT_EQ(changed.count(), 4);  // one per bulk call, none from the chips themselves
  EXPECT_EQ(tree.filter_args(), FolderFilter());
}

TEST(FolderTree, UntickedFoldersSurviveRebuildsAndVanishedOnesAreForgotten) {
  LibraryFolderTree tree;
  tree.set_groups(music());
  const QList<FolderChip*> first = tree.nodes();
  tree.find_node("/m/Pop")->click();
  tree.set_groups(music());  // equal groups: the very same chips
  EXPECT_EQ(tree.nodes(), first);

  tree.set_groups(music(4));  // a count changed: rebuilt, the untick kept
  // Compares addresses only; the old chip is not dereferenced after the rebuild.
  EXPECT_NE(tree.nodes().front(), first.front());
  EXPECT_FALSE(tree.is_node_checked("/m/Pop"));
  EXPECT_TRUE(tree.is_node_checked("/m/Rock"));

  auto grown = music(4);
  grown[1].nodes.push_back(sub("/n/Blues", "Blues"));
  tree.set_groups(grown);
  EXPECT_TRUE(tree.is_node_checked("/n/Blues"));  // a new folder starts ticked
  // Index 1 is /m/Pop, because the root's own node comes first.
  grown[0].nodes.erase(grown[0].nodes.begin() + 1);
  tree.set_groups(grown);     // /m/Pop vanished ...
  tree.set_groups(music(4));  // ... and came back: ticked
  EXPECT_TRUE(tree.is_node_checked("/m/Pop"));
}

TEST(FolderTree, EmptyMusicFoldersNestedRootsAndDriveLikeRoots) {
  LibraryFolderTree tree;
  // /m/Pop is both a sub-folder of /m and a music folder of its own; /e has no track; "/" has
  // tracks directly in it; /m/ has no own node (all its tracks lie in sub-folders).
  tree.set_groups({group("/", {own("/")}), group("/e", {}),
                   group("/m/", {sub("/m/Pop", "Pop"), sub("/m/Rock", "Rock")}),
                   group("/m/Pop", {own("/m/Pop"), sub("/m/Pop/Live", "Live")})});
  // /e gets a chip although it has no nodes. /m/Pop gets a single chip, in the group of /m/, and
  // its own group adds only Live.
  EXPECT_EQ(labels(tree), (QStringList{"/:exact", "e:exact", "Pop:sub", "Rock:sub", "Live:sub"}));
  tree.resize(600, 100);
  tree.show();
  QPoint on_pop = tree.find_node("/m/Pop")->mapTo(tree.viewport(), QPoint(0, 0));
  // The root comes back exactly as it was given, with its trailing slash.
  EXPECT_EQ(tree._root_for_pos(on_pop), QStringLiteral("/m/"));  // the sub-folder node's group
  EXPECT_EQ(tree._root_for_pos(tree.find_node("/m/Pop/Live")->mapTo(tree.viewport(), QPoint(2, 2))),
            QStringLiteral("/m/Pop"));
  // Both far edges of a chip still hit it.
  FolderChip* e = tree.find_node("/e");
  const QPoint tl = e->mapTo(tree.viewport(), QPoint(0, 0));
  // Width and height added to the top left give a point one pixel past the chip's last column and
  // row, and it must still count as a hit.
  EXPECT_EQ(tree._chip_at(tl + QPoint(e->width(), e->height())), e);
  EXPECT_EQ(tree._chip_at(std::nullopt), nullptr);

  // The untick of an empty music folder's chip is forgotten at the next rebuild.
  tree.set_node_checked("/e", false);
  tree.set_groups({group("/e", {})});
  EXPECT_TRUE(tree.is_node_checked("/e"));
}

TEST(FolderTree, ContextMenuOffersRescanAndTheFolderUnderTheClick) {
  LibraryFolderTree tree;
  // With no music folder there is nothing to remove, so only the rescan action is offered.
  EXPECT_EQ(menu_texts(tree.root_menu(QPoint(5, 5))), QStringList{"重新扫描音乐库"});
  tree.set_groups(music());
  tree.resize(600, 100);
  tree.show();
  QSignalSpy removal(&tree, &LibraryFolderTree::remove_root_requested);
  QSignalSpy rescan(&tree, &LibraryFolderTree::rescan_requested);
  // The caller owns the returned menu. This point lies in the far corner, away from the chips.
  std::unique_ptr<QMenu> blank(tree.root_menu(QPoint(599, 99)));
  ASSERT_EQ(blank->actions().size(), 2);
  EXPECT_EQ(blank->actions()[1]->text(), QStringLiteral("移除该扫描根…"));
  blank->actions()[1]->trigger();
  blank->actions()[0]->trigger();
  std::unique_ptr<QMenu> jazz(tree.root_menu(tree.find_node("/n/Jazz")->mapTo(tree.viewport(), QPoint(3, 3))));
  jazz->actions()[1]->trigger();
  ASSERT_EQ(removal.count(), 2);
  EXPECT_EQ(removal[0][0].toString(), QStringLiteral("/m"));  // blank space: the first music folder
  EXPECT_EQ(removal[1][0].toString(), QStringLiteral("/n"));
  EXPECT_EQ(rescan.count(), 1);
}

// A handler of filter_changed that rebuilds with new counts must not destroy the chip whose
// toggle is still being delivered.
TEST(FolderTree, RebuildInsideAToggleKeepsTheEmittingChipUntilTheEventLoop) {
  LibraryFolderTree tree;
  tree.set_groups(music());
  // QPointer turns null when the chip is destroyed, so the test can watch its lifetime without
  // touching freed memory.
  QPointer<FolderChip> pop = tree.find_node("/m/Pop");
  bool alive_in_handler = false;
  QObject::connect(&tree, &LibraryFolderTree::filter_changed, &tree, [&] {
    // The new count forces a real rebuild while click() is still on the stack of the old chip.
    tree.set_groups(music(9));
    alive_in_handler = !pop.isNull();
  });
  pop->click();
  EXPECT_TRUE(alive_in_handler);
  EXPECT_FALSE(pop.isNull());
  // Deferred deletions are delivered explicitly here, because the test does not return to an event
  // loop that would run them.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(pop.isNull());
  // The untick made by this very click is already known to the rebuild in the handler and is
  // carried over to the new chip.
  EXPECT_FALSE(tree.is_node_checked("/m/Pop"));
}

// A stand-in for the chips' layout with a fixed height for every width.
class FixedHeight : public QWidget {
 public:
  // Fixed vertical policy together with height-for-width makes the layout ask for this height at
  // whatever width.
  explicit FixedHeight(int h) : h_(h) { setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override { return h_; }
  QSize sizeHint() const override { return {10, h_}; }

 private:
  int h_;
};

TEST(FolderTree, HeightFollowsTheChipsUpToTheCap) {
  LibraryFolderTree tree;
  tree.resize(400, 50);
  tree.show();
  auto* content = tree.widget();
  auto* layout = qobject_cast<QVBoxLayout*>(content->layout());
  // Content 40 high gives a tree of 40, while 400 is cut to 180 and the content keeps its full
  // height behind a scroll bar.
  for (const auto& [needed, expected] : {std::pair(40, 40), std::pair(400, 180)}) {
    // takeAt() hands the item over to the caller, and deleting a layout item does not delete its
    // widget, so both are deleted.
    while (QLayoutItem* item = layout->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    auto* chips = new FixedHeight(needed);
    layout->addWidget(chips);
    // A child added to a visible parent stays hidden until shown, and layouts skip hidden widgets.
    chips->show();
    // Resizing to the present size sends no resize event, so the width goes to 401 and back.
    tree.resize(401, tree.height());  // a resize measures again
    tree.resize(400, tree.height());
    EXPECT_EQ(tree.height(), expected) << needed;
    EXPECT_EQ(content->height(), needed) << needed;
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(tree.verticalScrollBar()->isVisible());
}

TEST(FilterPanel, EmptyStateButtonsAndRelayedSignals) {
  test::LogCapture logs;
  LibraryFilterPanel panel;
  panel.show();
  EXPECT_FALSE(panel.tree->isVisible());
  EXPECT_TRUE(panel.empty_hint->isVisible());
  EXPECT_EQ(panel.empty_hint->text(), QStringLiteral("尚未添加音乐文件夹（菜单「文件 → 添加文件夹」）。"));
  EXPECT_FALSE(panel.btn_select_all->isEnabled());
  EXPECT_EQ(panel.filter_args(), FolderFilter());

  // What counts is the presence of a music folder, not of tracks: the tree replaces the hint and
  // the buttons become enabled.
  panel.set_groups({group("/e", {})});  // a music folder without tracks counts
  EXPECT_TRUE(panel.tree->isVisible());
  EXPECT_FALSE(panel.empty_hint->isVisible());
  EXPECT_TRUE(panel.btn_select_none->isEnabled());

  panel.set_groups({group("/m", {own("/m"), sub("/m/A", "A"), sub("/m/B", "B")})});
  QSignalSpy changed(&panel, &LibraryFilterPanel::filter_changed);
  panel.btn_select_none->click();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(panel.filter_args(), FolderFilter(QStringList{}, QStringList{}));
  EXPECT_EQ(std::pair(panel.checked_count(), panel.node_count()), std::pair(0, 3));
  EXPECT_TRUE(panel.is_filtered());
  panel.btn_select_all->click();
  panel.btn_select_all->click();
  // One click on select none and two on select all; the second select all changes no chip but is
  // still relayed.
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(panel.filter_args(), FolderFilter());
  EXPECT_TRUE(logs.has(INFO, QStringLiteral("UI 点击: 音乐目录全不选")));
  EXPECT_TRUE(logs.has(INFO, QStringLiteral("UI 点击: 音乐目录全选")));

  QSignalSpy removal(&panel, &LibraryFilterPanel::remove_root_requested);
  QSignalSpy rescan(&panel, &LibraryFilterPanel::rescan_requested);
  // Called without a position, the menu falls back to the first music folder, as it does over
  // blank space.
  std::unique_ptr<QMenu> menu(panel.tree->root_menu());
  for (QAction* a : menu->actions()) a->trigger();
  ASSERT_EQ(removal.count(), 1);
  EXPECT_EQ(removal[0][0].toString(), QStringLiteral("/m"));
  EXPECT_EQ(rescan.count(), 1);

  // Removing the last folder must bring back the hint and disable the buttons, not only at
  // start-up.
  panel.set_groups({});
  EXPECT_TRUE(panel.empty_hint->isVisible());
  EXPECT_FALSE(panel.btn_select_all->isEnabled());
}

}  // namespace
}  // namespace corvalen::ui

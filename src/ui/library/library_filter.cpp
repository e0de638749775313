/*
 * Shows the music folders as checkable chips and turns their ticks into a folder filter.
 * set_groups rebuilds the chips when the groups' signature changes; a toggle updates unchecked_
 * and emits filter_changed, after which filter_args gives the new result. What is remembered is
 * the set of unticked paths, so a folder seen for the first time starts ticked. loading_ mutes the
 * handler of the single chips while they are changed in bulk. The panel puts a title, two buttons
 * and an empty hint around the chip area and passes its signals on.
 */
#include "ui/library/library_filter.h"

#include "base/logging_setup.h"
#include "ui/common/folder_chip.h"
#include "ui/common/theme.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <memory>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

// Clears the flag on every way out.
struct Flag {
  bool& flag;
  // Two of these on the same bool must not nest: the inner one would clear it while the outer is
  // still at work.
  explicit Flag(bool& f) : flag(f) { flag = true; }
  ~Flag() { flag = false; }
};

}  // namespace

// ---- LibraryFolderTree ----

LibraryFolderTree::LibraryFolderTree(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("libraryFolderList"));
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setMaximumHeight(TREE_MAX_HEIGHT);
  setContextMenuPolicy(Qt::CustomContextMenu);
  // The chips sit on the panel's own background: the viewport paints none of the palette's.
  viewport()->setAutoFillBackground(false);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // Qt does not support exceptions passing through its signal dispatch, so the handlers that do
    // real work catch and log them.
    try {
      _on_context_menu(pos);
    } catch (...) {
      log().exception("音乐目录菜单失败");
    }
  });
  _install_content();
}

// Leaves an empty content widget and no chips. chips_ points into the old content, so it is
// cleared in the same step and never outlasts those widgets.
void LibraryFolderTree::_install_content() {
  // The old content (and a chip whose toggle may still be on the stack) goes once control is
  // back in the event loop, never inside that chip's own signal.
  if (QWidget* old = takeWidget()) old->deleteLater();
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("libraryFolderContent"));
  content_layout_ = new QVBoxLayout(content_);
  content_layout_->setContentsMargins(0, 0, 0, 0);
  content_layout_->setSpacing(CHIP_GAP);
  // Qt wants the layout in place before the widget is handed over; from here the scroll area owns
  // it.
  setWidget(content_);
  chips_.clear();
  chip_roots_.clear();
}

// An unchanged signature returns early and keeps the chips as they are. No filter_changed is
// emitted, not even when the rebuild alters the filter, so a caller that needs the new one reads
// filter_args itself.
void LibraryFolderTree::set_groups(const std::vector<application::RootGroup>& groups) {
  application::GroupsSignature signature = application::groups_signature(groups);
  if (signature == signature_) return;
  groups_ = groups;
  signature_ = std::move(signature);
  QSet<QString> wanted;
  for (const application::RootGroup& g : groups_)
    for (const application::FolderNode& n : g.nodes) wanted.insert(n.path);
  // An untick survives only for a path that a node of the new groups carries. With A and B
  // unticked and new groups holding B and C, only B stays unticked, and A would come back ticked.
  unchecked_.intersect(wanted);

  // Stays set to the end of the method, so a toggle raised during the rebuild reaches neither
  // unchecked_ nor a listener.
  Flag loading(loading_);
  _install_content();
  auto* flow = new FolderChipGroup;
  flow->setObjectName(QStringLiteral("libraryFolderFlow"));
  for (const ChipDesc& d : _flat_chips(groups_)) {
    auto* chip = new FolderChip(d.label, d.path, d.kind, !unchecked_.contains(d.path));
    // d refers into a temporary list that is gone by the time the chip is clicked, so the handler
    // captures its own copy.
    const QString path = d.path;
    connect(chip, &QPushButton::toggled, this, [this, path](bool checked) {
      try {
        _on_chip_toggled(path, checked);
      } catch (...) {
        log().exception("音乐目录勾选失败");
      }
    });
    flow->add_chip(chip);
    chips_.append(chip);
    chip_roots_.insert(d.path, d.root);
  }
  content_layout_->addWidget(flow);
  content_layout_->addStretch(0);
  // Widgets added under a scroll area that is already shown stay hidden until shown themselves.
  flow->show();
  content_->show();
  _adjust_height();
}

// Gives one chip per distinct path, in the order of first occurrence; position holds indexes
// because push_back may move the elements. Say root /m/a brings an exact node /m/a and a later
// root /m brings /m and an inclusive /m/a. The result is two chips: /m/a first, now inclusive and
// belonging to /m, then /m. With the roots the other way round the exact node comes second and is
// dropped.
std::vector<LibraryFolderTree::ChipDesc> LibraryFolderTree::_flat_chips(
    const std::vector<application::RootGroup>& groups) {
  std::vector<ChipDesc> out;
  QHash<QString, size_t> position;
  for (const application::RootGroup& group : groups) {
    const QString root = group.root_path;
    const QString root_label = _root_label(group);
    std::vector<application::FolderNode> nodes = group.nodes;
    // A music folder without any track still shows, as its own chip.
    if (nodes.empty()) nodes.push_back({root, root_label, application::KIND_EXACT, 0});
    for (const application::FolderNode& node : nodes) {
      const QString label = node.kind == application::KIND_EXACT ? root_label : node.label;
      const auto it = position.find(node.path);
      if (it == position.end()) {
        position.insert(node.path, out.size());
        out.push_back({label, node.path, node.kind, root});
      } else if (out[*it].kind == application::KIND_EXACT && node.kind != application::KIND_EXACT) {
        // One folder reached twice (a music folder inside another): the meaning that includes
        // the descendants wins, at the place of the first occurrence.
        out[*it] = {label, node.path, node.kind, root};
      }
    }
  }
  return out;
}

// Takes the last part of the cleaned path: "/home/Music/" gives "Music". For "/" that part is
// empty, so the whole path is the label.
QString LibraryFolderTree::_root_label(const application::RootGroup& group) {
  const QString name = QDir::cleanPath(group.root_path).section(QLatin1Char('/'), -1);
  return name.isEmpty() ? group.root_path : name;
}

// The content gets its full height and the area at most TREE_MAX_HEIGHT, so a short list leaves no
// gap and a long one scrolls. Setting the heights can raise a resize event that leads back here;
// adjusting_ stops that recursion.
void LibraryFolderTree::_adjust_height() {
  if (!content_layout_ || adjusting_) return;
  Flag adjusting(adjusting_);
  const int width = std::max(1, viewport()->width());
  int height = content_layout_->heightForWidth(width);
  // A layout without height for width answers -1.
  if (height < 0) height = content_layout_->sizeHint().height();
  content_->setFixedHeight(std::max(1, height));
  setFixedHeight(std::max(1, std::min(TREE_MAX_HEIGHT, height)));
}

// A new width can wrap the chips differently, which changes the height they need.
void LibraryFolderTree::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  _adjust_height();
}

// Without chips, or with all ticked, both parts are nullopt, meaning no restriction. With chips
// but none ticked both parts are present and empty, which is a different answer and must not be
// merged with the first.
FolderFilter LibraryFolderTree::filter_args() const {
  if (chips_.isEmpty() || all_checked()) return {std::nullopt, std::nullopt};
  auto [prefixes, exact] = checked_paths();
  return {prefixes, exact};
}

std::pair<QStringList, QStringList> LibraryFolderTree::checked_paths() const {
  QStringList prefixes, exact;
  for (const FolderChip* chip : chips_) {
    if (!chip->isChecked()) continue;
    (chip->kind() == application::KIND_EXACT ? exact : prefixes) << chip->path();
  }
  return {prefixes, exact};
}

// The same condition as in filter_args, negated; the two must stay in step.
bool LibraryFolderTree::is_filtered() const { return !chips_.isEmpty() && !all_checked(); }

int LibraryFolderTree::checked_count() const {
  int n = 0;
  for (const FolderChip* chip : chips_) n += chip->isChecked() ? 1 : 0;
  return n;
}

// Muting the chips makes this one filter_changed instead of one per chip, and unchecked_ is
// therefore rebuilt by hand. The inner block ends the muting before the signal, so a listener that
// toggles a chip is heard. The signal comes even if no tick changed.
void LibraryFolderTree::set_all_checked(bool checked) {
  {
    Flag loading(loading_);
    for (FolderChip* chip : chips_) chip->setChecked(checked);
  }
  unchecked_.clear();
  if (!checked)
    for (const FolderChip* chip : chips_) unchecked_.insert(chip->path());
  Q_EMIT filter_changed();
}

FolderChip* LibraryFolderTree::find_node(const QString& path) const {
  for (FolderChip* chip : chips_)
    if (chip->path() == path) return chip;
  return nullptr;
}

bool LibraryFolderTree::is_node_checked(const QString& path) const {
  const FolderChip* chip = find_node(path);
  return chip && chip->isChecked();
}

// The result tells whether the path has a chip, not whether its tick changed.
bool LibraryFolderTree::set_node_checked(const QString& path, bool checked) {
  FolderChip* chip = find_node(path);
  if (!chip) return false;
  chip->setChecked(checked);  // a real change runs _on_chip_toggled through the chip's signal
  return true;
}

// pos is in viewport coordinates, and mapTo takes the scroll offset into account: a chip at y 200
// in content scrolled by 150 is tested at 50. The far edges count as inside, so on a shared edge
// the earlier chip wins.
FolderChip* LibraryFolderTree::_chip_at(std::optional<QPoint> pos) const {
  if (!pos) return nullptr;
  for (FolderChip* chip : chips_) {
    const QPoint tl = chip->mapTo(viewport(), QPoint(0, 0));
    if (tl.x() <= pos->x() && pos->x() <= tl.x() + chip->width() && tl.y() <= pos->y() &&
        pos->y() <= tl.y() + chip->height())
      return chip;
  }
  return nullptr;
}

// Beside the chips, or without a position, the first group's root stands in. With no groups the
// result is empty, and root_menu then leaves out the entry for removal.
QString LibraryFolderTree::_root_for_pos(std::optional<QPoint> pos) const {
  if (const FolderChip* chip = _chip_at(pos)) return chip_roots_.value(chip->path());
  return groups_.empty() ? QString() : groups_.front().root_path;
}

// The menu has no parent, so the caller must delete it. Its entries only emit signals, and root is
// captured by value so that it does not depend on groups_ later on.
QMenu* LibraryFolderTree::root_menu(std::optional<QPoint> pos) {
  const QString root = _root_for_pos(pos);
  auto* menu = new QMenu;
  connect(menu->addAction(QStringLiteral("重新扫描音乐库")), &QAction::triggered, this,
          [this] { Q_EMIT rescan_requested(); });
  if (!root.isEmpty())
    connect(menu->addAction(QStringLiteral("移除该扫描根…")), &QAction::triggered, this,
            [this, root] { Q_EMIT remove_root_requested(root); });
  return menu;
}

void LibraryFolderTree::_on_context_menu(const QPoint& pos) {
  std::unique_ptr<QMenu> menu(root_menu(pos));
  // For a scroll area Qt reports the menu position in viewport coordinates, hence the mapping from
  // the viewport. exec returns once the menu is closed, and only then is it deleted.
  menu->exec(viewport()->mapToGlobal(pos));
}

// unchecked_ is brought up to date before the signal, so a listener sees ticks and memory agree.
void LibraryFolderTree::_on_chip_toggled(const QString& path, bool checked) {
  if (loading_) return;
  if (checked)
    unchecked_.remove(path);
  else
    unchecked_.insert(path);
  Q_EMIT filter_changed();
}

// ---- LibraryFilterPanel ----

LibraryFilterPanel::LibraryFilterPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("libraryFilterPanel"));
  // Maximum makes the size hint the upper limit, so the panel takes no spare height.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  const Theme& t = current_theme(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(t.space_xs);

  auto* row = new QHBoxLayout;
  title = new QLabel(QStringLiteral("音乐目录"));
  title->setObjectName(QStringLiteral("libraryFilterTitle"));
  title->setToolTip(QStringLiteral("点击 chip 切换显示；取消勾选只隐藏列表，不删曲目、不影响同步"));
  btn_select_all = new QPushButton(QStringLiteral("全选"));
  btn_select_all->setToolTip(QStringLiteral("恢复显示全部音乐目录（视图操作，不改数据库）"));
  btn_select_none = new QPushButton(QStringLiteral("全不选"));
  btn_select_none->setToolTip(QStringLiteral("隐藏全部目录的曲目（只清空视图，不删曲目）"));
  row->addWidget(title);
  row->addStretch();
  row->addWidget(btn_select_all);
  row->addWidget(btn_select_none);
  layout->addLayout(row);

  tree = new LibraryFolderTree;
  connect(tree, &LibraryFolderTree::filter_changed, this, &LibraryFilterPanel::filter_changed);
  connect(tree, &LibraryFolderTree::remove_root_requested, this, &LibraryFilterPanel::remove_root_requested);
  connect(tree, &LibraryFolderTree::rescan_requested, this, &LibraryFilterPanel::rescan_requested);
  layout->addWidget(tree);

  empty_hint = new QLabel(EMPTY_HINT);
  empty_hint->setObjectName(QStringLiteral("libraryFilterEmptyHint"));
  empty_hint->setWordWrap(true);
  layout->addWidget(empty_hint);

  connect(btn_select_all, &QPushButton::clicked, this, [this] {
    try {
      on_select_all();
    } catch (...) {
      log().exception("音乐目录全选失败");
    }
  });
  connect(btn_select_none, &QPushButton::clicked, this, [this] {
    try {
      on_select_none();
    } catch (...) {
      log().exception("音乐目录全不选失败");
    }
  });
  // There are no groups until set_groups is called, so the panel starts with the hint.
  _apply_empty_state(true);
}

void LibraryFilterPanel::set_groups(const std::vector<application::RootGroup>& groups) {
  tree->set_groups(groups);
  // Looks at the groups, not at their nodes: a music folder without tracks has a chip and so does
  // not count as empty.
  _apply_empty_state(groups.empty());
}

FolderFilter LibraryFilterPanel::filter_args() const { return tree->filter_args(); }
int LibraryFilterPanel::checked_count() const { return tree->checked_count(); }
int LibraryFilterPanel::node_count() const { return tree->node_count(); }
bool LibraryFilterPanel::is_filtered() const { return tree->is_filtered(); }

void LibraryFilterPanel::on_select_all() {
  log().info("UI 点击: 音乐目录全选");
  tree->set_all_checked(true);
}

void LibraryFilterPanel::on_select_none() {
  log().info("UI 点击: 音乐目录全不选");
  tree->set_all_checked(false);
}

// The chips and the hint are never shown together, and the two buttons are disabled when there is
// nothing to tick.
void LibraryFilterPanel::_apply_empty_state(bool empty) {
  tree->setVisible(!empty);
  empty_hint->setVisible(empty);
  btn_select_all->setEnabled(!empty);
  btn_select_none->setEnabled(!empty);
}

}  // namespace corvalen::ui

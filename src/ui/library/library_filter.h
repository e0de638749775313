#pragma once
// The music-folder filter above the library table: one checkable chip per first-level folder of
// each music folder (and one for a music folder itself when tracks lie directly in it, or when it
// holds none), select all / none, and the hint while no music folder exists. Unticking only
// narrows what the table shows: nothing here writes the database or changes scans, playlists or
// syncs. Unticked folders are remembered across rebuilds for the life of the widget, not saved.
// Interface thread only.
#include "application/library/folder_groups.h"

#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace corvalen::ui {

class FolderChip;

inline const QString EMPTY_HINT = QStringLiteral("尚未添加音乐文件夹（菜单「文件 → 添加文件夹」）。");
inline constexpr int TREE_MAX_HEIGHT = 180;

// (path prefixes, exact folders) for the library query; two absent lists mean no restriction,
// two empty lists admit no track.
using FolderFilter = std::pair<std::optional<QStringList>, std::optional<QStringList>>;

class LibraryFolderTree : public QScrollArea {
  Q_OBJECT

 public:
  explicit LibraryFolderTree(QWidget* parent = nullptr);

  // Rebuilds the chips when the groups differ from the last ones (their signature covers every
  // node's count); equal groups change nothing, so a chip whose toggle led here stays in place.
  void set_groups(const std::vector<application::RootGroup>& groups);
  FolderFilter filter_args() const;
  std::pair<QStringList, QStringList> checked_paths() const;
  bool is_filtered() const;
  bool all_checked() const { return checked_count() == node_count(); }
  int checked_count() const;
  int node_count() const { return static_cast<int>(chips_.size()); }
  int group_count() const { return static_cast<int>(groups_.size()); }
  // Ticks or unticks every chip, then emits filter_changed() once.
  void set_all_checked(bool checked);
  QList<FolderChip*> nodes() const { return chips_; }
  FolderChip* find_node(const QString& path) const;
  bool is_node_checked(const QString& path) const;
  // False when no chip has the path; a real change goes the user's toggle path.
  bool set_node_checked(const QString& path, bool checked);
  // The context menu for a viewport point, built but not shown (the caller owns it).
  QMenu* root_menu(std::optional<QPoint> pos = std::nullopt);

  FolderChip* _chip_at(std::optional<QPoint> pos) const;
  QString _root_for_pos(std::optional<QPoint> pos) const;

 Q_SIGNALS:
  void filter_changed();
  void remove_root_requested(const QString& root_path);
  void rescan_requested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct ChipDesc {
    QString label, path, kind, root;
  };
  static std::vector<ChipDesc> _flat_chips(const std::vector<application::RootGroup>& groups);
  static QString _root_label(const application::RootGroup& group);
  void _install_content();
  void _adjust_height();
  void _on_context_menu(const QPoint& pos);
  void _on_chip_toggled(const QString& path, bool checked);

  QSet<QString> unchecked_;
  application::GroupsSignature signature_;
  std::vector<application::RootGroup> groups_;
  QList<FolderChip*> chips_;
  QHash<QString, QString> chip_roots_;
  bool loading_ = false;
  bool adjusting_ = false;
  QWidget* content_ = nullptr;
  QVBoxLayout* content_layout_ = nullptr;
};

class LibraryFilterPanel : public QWidget {
  Q_OBJECT

 public:
  explicit LibraryFilterPanel(QWidget* parent = nullptr);

  void set_groups(const std::vector<application::RootGroup>& groups);
  FolderFilter filter_args() const;
  int checked_count() const;
  int node_count() const;
  bool is_filtered() const;
  void on_select_all();
  void on_select_none();

  QLabel* title = nullptr;
  QPushButton* btn_select_all = nullptr;
  QPushButton* btn_select_none = nullptr;
  LibraryFolderTree* tree = nullptr;
  QLabel* empty_hint = nullptr;

 Q_SIGNALS:
  void filter_changed();
  void remove_root_requested(const QString& root_path);
  void rescan_requested();

 private:
  void _apply_empty_state(bool empty);
};

}  // namespace corvalen::ui

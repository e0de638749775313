#pragma once
// The folder outline of the local library: per scan root, the tracks lying directly in it and
// one entry per first-level folder with the tracks anywhere below it. Pure logic over rows.
#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::application {

inline const QString ROOT_DIR_LABEL = QStringLiteral("(根)");
inline const QString KIND_EXACT = QStringLiteral("exact");
inline const QString KIND_SUB = QStringLiteral("sub");

struct FolderNode {
  QString path;
  QString label;
  QString kind;
  int64_t count = 0;
  bool operator==(const FolderNode&) const = default;
};

struct RootGroup {
  QString root_path;
  std::vector<FolderNode> nodes;
  int64_t count() const;
  bool operator==(const RootGroup&) const = default;
};

// One library row as the outline reads it: the columns "source_id" and "path". An invalid
// QVariant stands for a column that cannot be read; such rows are left out.
struct GroupRow {
  QVariant source_id;
  QVariant path;
};

// Scan roots: source id -> root path text, in the caller's order.
using RootMap = std::vector<std::pair<int64_t, QString>>;

std::vector<RootGroup> build_folder_groups(const RootMap& roots, const std::vector<GroupRow>& rows);

// (root_path, [(path, kind, label, count), ...]) per group: equal exactly when the outlines are.
struct NodeSignature {
  QString path, kind, label;
  int64_t count = 0;
  bool operator==(const NodeSignature&) const = default;
};
using GroupsSignature = std::vector<std::pair<QString, std::vector<NodeSignature>>>;
GroupsSignature groups_signature(const std::vector<RootGroup>& groups);

namespace detail {

// The relative path of the track below the root ("." when equal), absent when it is not below.
std::optional<QString> relative_posix(const QString& track_path, const QString& root_path);
// The group key of a track: "" for a track directly in the root, else its first-level folder;
// absent when the track does not lie below the root.
std::optional<QString> first_level(const QString& root_path, const QString& track_path);
QString join(const QString& root_path, const QString& child);

}  // namespace detail

}  // namespace corvalen::application

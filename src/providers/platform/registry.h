#pragma once
// The music platforms the program supports, in display order, with the texts every view takes
// from here by platform id. Pure lookups: using the table needs no provider or service code.
#include <QString>
#include <utility>
#include <vector>

namespace corvalen::providers::platform {

struct PlatformSpec {
  QString id;
  QString label;
  QString short_;  // the short display name (badges, status texts, tooltips)
  // The loopback port range of the platform's built-in service, first included, second excluded;
  // (0, 0) without a service. Descriptive only: the service manager keeps its own.
  std::pair<int, int> port_range;
  QString default_base_url;
  bool has_local_service = true;
  QString content_noun = QStringLiteral("歌单");
  QString item_noun = QStringLiteral("歌曲");
  QString open_action;
  QString open_playlist_action;
  bool supports_track_limit = false;

  bool operator==(const PlatformSpec&) const = default;
};

// Platform id -> record, in the order "netease", "qq", "xiaoyuzhou"; built once, never changed.
const std::vector<PlatformSpec>& PLATFORMS();
// The ids of PLATFORMS() in that order.
const std::vector<QString>& platform_ids();
// The record stored under exactly this id (case-sensitive), or null.
const PlatformSpec* find_platform(const QString& platform_id);
// The record; an id outside the table throws std::invalid_argument "未知平台: <id>".
const PlatformSpec& get_platform(const QString& platform_id);
// The label / short name; an id outside the table gives the id itself.
QString platform_label(const QString& platform_id);
QString platform_short(const QString& platform_id);

}  // namespace corvalen::providers::platform

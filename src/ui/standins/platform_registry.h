#pragma once
// Stand-in until the real platform registry lands: the platforms in registry order with their
// display names, which is all the window shell reads. The real module replaces this file.
#include <QString>
#include <utility>
#include <vector>

namespace corvalen::ui {

struct PlatformSpec {
  QString id;
  QString label;
};

// Platform id to spec, in the order "netease", "qq", "xiaoyuzhou".
const std::vector<PlatformSpec>& PLATFORMS();

}  // namespace corvalen::ui

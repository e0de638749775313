// The window's frame, title bar included, fits the screen's free area.
#include "support/ui/qt_print.h"
#include "ui/common/window_fit.h"

#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// Feeds fit_frame() a client rectangle, the frame's margins, the screen's free area and a minimum
// size, and compares the client rectangle it returns. The size is cut to what the margins leave
// free, then the position is moved so that the frame lies inside.
TEST(FitFrame, TheWholeFrameLiesInsideTheFreeArea) {
  const QMargins titled(1, 30, 1, 1);  // a title bar of 30 px and thin borders
  const struct {
    const char* what;
    QRect client;
    QMargins frame;
    QRect available;
    QSize minimum;
    // Without the frame: 1600x900 on an equal screen leaves 1600 - 1 - 1 = 1598 by 900 - 30 - 1 =
    // 869. In the last row the minimum height 760 beats the free 737, so the bottom runs off the
    // screen while y stays at 30.
    QRect fitted;
  } cases[] = {
      {"1920x1080: 1600x900 fits as it is", {1, 30, 1600, 900}, titled, {0, 0, 1920, 1080}, {}, {1, 30, 1600, 900}},
      {"1600x900: the title bar's height comes off",
       {1, 30, 1600, 900},
       titled,
       {0, 0, 1600, 900},
       {},
       {1, 30, 1598, 869}},
      {"1366x768", {1, 30, 1366, 768}, titled, {0, 0, 1366, 768}, {}, {1, 30, 1364, 737}},
      {"a panel at the top: the frame starts below it",
       {1, 30, 1366, 768},
       titled,
       {0, 28, 1366, 740},
       {},
       {1, 58, 1364, 709}},
      {"past the right and bottom edges: moved back in",
       {1000, 700, 800, 600},
       titled,
       {0, 0, 1366, 768},
       {},
       {565, 167, 800, 600}},
      {"left of and above the area: moved back in",
       {-50, -10, 800, 600},
       titled,
       {0, 0, 1366, 768},
       {},
       {1, 30, 800, 600}},
      {"no frame known yet", {0, 0, 1600, 900}, {}, {0, 0, 1366, 768}, {}, {0, 0, 1366, 768}},
      {"a minimum beyond the area keeps the title bar on screen",
       {200, 200, 1366, 768},
       titled,
       {0, 0, 1366, 768},
       {1200, 760},
       {1, 30, 1364, 760}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fit_frame(c.client, c.frame, c.available, c.minimum), c.fitted);
  }
}

}  // namespace
}  // namespace corvalen::ui

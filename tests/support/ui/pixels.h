#pragma once
// Reading pixels of rendered widgets: grab a widget into an image and compare the colour at a
// point, in the widget's logical coordinates, with a colour text such as "#2568ab".
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QString>
#include <gtest/gtest.h>

class QWidget;

namespace corvalen::test {

// The widget rendered by itself (QWidget::grab), at the screen's pixel ratio.
QImage grab_image(QWidget* widget);
// The colour at a logical point of an image (the image's device pixel ratio applied).
QColor pixel_at(const QImage& image, QPoint logical);
// Whether two colours differ by at most `tolerance` in each of red, green and blue.
bool colour_near(const QColor& a, const QColor& b, int tolerance);
// "#rrggbb" of a colour, for messages.
QString hex_of(const QColor& c);

// Default tolerance: anti-aliasing and rounding of blended colours move a channel by one or two.
inline constexpr int PIXEL_TOLERANCE = 3;

// A gtest assertion: EXPECT_TRUE(pixel_is(image, {6, 12}, "#2568ab")).
::testing::AssertionResult pixel_is(const QImage& image, QPoint logical, const QString& expected,
                                    int tolerance = PIXEL_TOLERANCE);

}  // namespace corvalen::test

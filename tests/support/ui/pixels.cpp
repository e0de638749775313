/*
 * Scales a logical point to a device pixel, reads it from the grabbed image and compares it by
 * channel; a mismatch becomes a gtest failure that names both colours.
 */
#include "support/ui/pixels.h"

#include <QPixmap>
#include <QWidget>
#include <cmath>
#include <cstdlib>

namespace corvalen::test {

QImage grab_image(QWidget* widget) { return widget->grab().toImage(); }

QColor pixel_at(const QImage& image, QPoint logical) {
  const double ratio = image.devicePixelRatio();
  // Floor keeps to the pixel that holds the scaled point: at ratio 1.5, logical (3, 5) scales to
  // (4.5, 7.5) and reads pixel (4, 7).
  const QPoint p(static_cast<int>(std::floor(logical.x() * ratio)), static_cast<int>(std::floor(logical.y() * ratio)));
  if (!image.rect().contains(p)) return QColor();
  return image.pixelColor(p);
}

bool colour_near(const QColor& a, const QColor& b, int tolerance) {
  // An invalid colour matches nothing, so a point outside the image or an unreadable expected text
  // fails instead of passing as black.
  return a.isValid() && b.isValid() && std::abs(a.red() - b.red()) <= tolerance &&
         std::abs(a.green() - b.green()) <= tolerance && std::abs(a.blue() - b.blue()) <= tolerance;
}

QString hex_of(const QColor& c) { return c.isValid() ? c.name(QColor::HexRgb) : QStringLiteral("(outside the image)"); }

::testing::AssertionResult pixel_is(const QImage& image, QPoint logical, const QString& expected, int tolerance) {
  const QColor want(expected);
  const QColor got = pixel_at(image, logical);
  if (colour_near(got, want, tolerance)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << logical.x() << ", " << logical.y() << ") is "
                                       << hex_of(got).toStdString() << ", expected " << expected.toStdString();
}

}  // namespace corvalen::test

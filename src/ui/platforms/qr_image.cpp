/*
 * Turns text into a black-on-white QR picture with libqrencode, unless another encoder has been
 * set, in which case qr_image uses that one.
 */
#include "ui/platforms/qr_image.h"

#include "util/seam.h"

#include <algorithm>
#include <qrencode.h>
#include <stdexcept>

namespace corvalen::ui {

namespace {

Seam<QrEncoder>& qr_encoder_seam() {
  static Seam<QrEncoder> seam;
  return seam;
}

}  // namespace

QImage encode_qr_image(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // Version 0 lets the library choose the smallest symbol that fits.
  QRcode* code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) throw std::runtime_error("QR 编码失败");
  constexpr int module = 10;
  constexpr int quiet = 2;
  const int width = code->width;
  // A symbol 21 modules wide gives (21 + 4) * 10 = 250 pixels a side.
  const int side = (width + quiet * 2) * module;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  const QRgb black = qRgb(0, 0, 0);
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x) {
      // Only the lowest bit tells dark from light; the others carry layout information.
      if (!(code->data[y * width + x] & 1)) continue;
      for (int dy = 0; dy < module; ++dy) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine((y + quiet) * module + dy));
        std::fill(row + (x + quiet) * module, row + (x + quiet + 1) * module, black);
      }
    }
  QRcode_free(code);
  return image;
}

QImage qr_image(const QString& text) {
  // Holding a copy keeps the encoder alive for the whole call.
  const QrEncoder seam = qr_encoder_seam().get();
  return seam ? seam(text) : encode_qr_image(text);
}

QrEncoder set_qr_encoder(QrEncoder encoder) { return qr_encoder_seam().set(std::move(encoder)); }

}  // namespace corvalen::ui

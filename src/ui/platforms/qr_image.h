#pragma once
// The QR picture a platform login shows, drawn here from the login text, so that
// no picture the server sends has to be trusted or decoded first.
#include <QImage>
#include <QString>
#include <functional>

namespace corvalen::ui {

// Encodes a text as a QR picture; throws on failure.
using QrEncoder = std::function<QImage(const QString& text)>;

// The QR picture of a text: level M, 8-bit, case-sensitive, 10 pixels a module,
// a quiet zone of two modules, black on white. Throws std::runtime_error when
// the text cannot be encoded.
QImage encode_qr_image(const QString& text);

// The picture of a text by the encoder in force: the test seam's, else
// encode_qr_image. Throws what the encoder throws.
QImage qr_image(const QString& text);

// Test seam; an empty function restores the real encoder. Returns the previous one.
QrEncoder set_qr_encoder(QrEncoder encoder);

}  // namespace corvalen::ui

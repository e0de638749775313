#pragma once
// Reads a QR code back from a picture with the zbar tools (zbarimg, installed by scripts/setup).
#include <QString>
#include <optional>

namespace corvalen::test {

inline constexpr const char* ZBARIMG = "/usr/bin/zbarimg";

// The decoded text of the one QR code in the PNG file; absent when none was found (or zbarimg is
// missing).
std::optional<QString> read_qr_code(const QString& png_file);

}  // namespace corvalen::test

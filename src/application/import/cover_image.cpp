#include "application/import/cover_image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace corvalen::application::covers {

bool decodes_as_picture(std::string_view bytes, int max_side) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > max_side || size.height() > max_side)) return false;
  const QImage image = reader.read();
  return !image.isNull() && image.width() <= max_side && image.height() <= max_side;
}

std::vector<std::string> picture_formats() {
  std::vector<std::string> out;
  for (const QByteArray& f : QImageReader::supportedImageFormats()) out.push_back(f.toLower().toStdString());
  return out;
}

}  // namespace corvalen::application::covers

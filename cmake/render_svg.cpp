// Build step: renders an SVG of resources/ to a square picture: a PNG with transparency (the
// application icon) or a JPEG on white (the device covers); the output's extension decides.
//   corvalen_render_svg <in.svg> <out.png|out.jpg> <size>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: corvalen_render_svg <in.svg> <out.png|out.jpg> <size>\n", stderr);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const int size = QString::fromLatin1(argv[3]).toInt();
  const QString out = QString::fromLocal8Bit(argv[2]);
  const bool jpeg = out.endsWith(QLatin1String(".jpg"), Qt::CaseInsensitive);
  QImage image(size, size, jpeg ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
  image.fill(jpeg ? Qt::white : Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  if (!image.save(out, jpeg ? "JPEG" : "PNG", jpeg ? 92 : -1)) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

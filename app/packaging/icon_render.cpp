// Draws the application's SVG icon into PNG files of the given sizes:
//   tdx_icon_render ICON.svg OUTDIR SIZE...  ->  OUTDIR/SIZE/tandrelle.png
#include <cstdio>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tdx_icon_render ICON.svg OUTDIR SIZE...\n");
    return 2;
  }
  // Qt needs the application object for its fonts, which text in an SVG would use.
  QGuiApplication app(argc, argv);
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "tdx_icon_render: cannot read %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    int size = QString(argv[i]).toInt();
    // toInt() gives 0 for text that is no number, so "abc" stops here just as "0" or "-5" does.
    // Icons of earlier sizes are already written.
    if (size <= 0) return 2;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without this they would show through the icon's
    // transparent parts.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p);
    // Painting must end before the image is saved.
    p.end();
    QString dir = QString("%1/%2").arg(QString::fromLocal8Bit(argv[2])).arg(size);
    QString path = dir + "/tandrelle.png";
    if (!QDir().mkpath(dir) || !image.save(path, "PNG")) {
      std::fprintf(stderr, "tdx_icon_render: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}

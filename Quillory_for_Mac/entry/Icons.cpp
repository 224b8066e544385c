/*
 * Draws the SVG symbols from the resources as images in a given colour. Both icon, which collects
 * several square sizes, and the image provider, which takes name and colour from the id, go
 * through render.
 */
#include "Icons.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace icons {

QImage render(const QString& name, const QColor& color, QSize size) {
    QFile file(":/Quillory/icons/" + name + ".svg");
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = file.readAll();
    // HexRgb leaves out alpha, so the symbol is first drawn opaque. Fading the finished image
    // below keeps overlapping shapes from showing through each other.
    svg.replace("currentColor", color.name(QColor::HexRgb).toUtf8());
    QSvgRenderer renderer(svg);
    if (!size.isValid() || size.isEmpty()) size = QSize(24, 24);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    if (color.alphaF() < 1.0) {
        QImage faded(size, QImage::Format_ARGB32_Premultiplied);
        faded.fill(Qt::transparent);
        QPainter p(&faded);
        p.setOpacity(color.alphaF());
        p.drawImage(0, 0, image);
        return faded;
    }
    return image;
}

QIcon icon(const QString& name, const QColor& color) {
    QIcon result;
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        result.addPixmap(QPixmap::fromImage(render(name, color, QSize(side, side))));
    }
    return result;
}

QImage Provider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // An id such as "pencil/808080" gives the name "pencil" and the colour "#808080". Without a
    // slash, left(-1) returns the whole id and the colour is black.
    const auto slash = id.lastIndexOf('/');
    const QString name = id.left(slash);
    const QColor color(slash >= 0 ? "#" + id.mid(slash + 1) : QString("black"));
    QImage image = render(name, color, requestedSize.isValid() ? requestedSize : QSize(24, 24));
    if (size) *size = image.size();
    return image;
}

}  // namespace icons

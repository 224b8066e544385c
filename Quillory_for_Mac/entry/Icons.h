#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

// Our own symbols (SVG in the resources, drawn in "currentColor") rendered in any colour and size.
namespace icons {

QImage render(const QString& name, const QColor& color, QSize size);
// Crisp at the usual tray sizes.
QIcon icon(const QString& name, const QColor& color);

// "image://icons/NAME/COLOR" for the views.
class Provider : public QQuickImageProvider {
public:
    Provider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace icons

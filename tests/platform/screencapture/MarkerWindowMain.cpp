// The marker window of the headless GNOME and KDE desktops: a native
// Wayland window, app id and title "quillory-marker", 400 × 300, #ffd000, with a changing number in
// its top-left corner (the desktops' streams deliver only on damage) until $QUILLORY_SANDBOX/still exists.
// Prints "painted" once it first drew.
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <cstdio>

namespace {

class Marker : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(0, 0), size()), QColor(0xff, 0xd0, 0x00));
        painter.setPen(Qt::black);
        painter.drawText(QRect(2, 2, 60, 16), Qt::AlignLeft | Qt::AlignTop, QString::number(count));
        if (!painted) std::printf("painted\n"), std::fflush(stdout);  // what the fixtures wait for
        painted = true;
    }
    bool painted = false;

public:
    int count = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication::setDesktopFileName("quillory-marker");
    QGuiApplication app(argc, argv);
    Marker marker;
    marker.setTitle("quillory-marker");
    marker.resize(400, 300);
    marker.show();
    const QString still = qEnvironmentVariable("QUILLORY_SANDBOX") + "/still";
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (QFile::exists(still)) return;
        ++marker.count;
        marker.update(QRect(0, 0, 64, 20));
    });
    tick.start(50);
    return app.exec();
}

#include "platform/web/linux/QtWebEngine.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QQuickRenderControl>
#include <QQuickWindow>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>
#include <cstdlib>

namespace platform::web {

namespace {

constexpr const char* kDomain = "platform.web";
// Marks an off-screen view's widget.
constexpr const char* kOffscreen = "quilloryOffscreenView";

// Whether `object`, a top-level window's accessible object, belongs to an off-screen view: its
// widget, or a window the engine renders it through.
bool offscreen(const QObject* object) {
    if (const auto* widget = qobject_cast<const QWidget*>(object))
        return widget->window()->property(kOffscreen).toBool();
    auto* quick = qobject_cast<QQuickWindow*>(const_cast<QObject*>(object));
    if (!quick) return false;
    const QWindow* shown = QQuickRenderControl::renderWindowFor(quick);
    if (!shown) return false;
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowHandle() == shown) return widget->property(kOffscreen).toBool();
    }
    return false;
}

// The application as a screen reader meets it, without the off-screen views: they are never on
// screen, and the page in them is no document a person can read (it took the focus, unnamed).
class Application final : public QAccessibleApplication {
public:
    int childCount() const override { return int(children().size()); }
    QAccessibleInterface* child(int index) const override { return children().value(index); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return int(children().indexOf(const_cast<QAccessibleInterface*>(child)));
    }
    QAccessibleInterface* focusChild() const override {
        QAccessibleInterface* focus = QAccessibleApplication::focusChild();
        return focus && children().contains(focus) ? focus : nullptr;
    }

private:
    QList<QAccessibleInterface*> children() const {
        QList<QAccessibleInterface*> shown;
        const int count = QAccessibleApplication::childCount();
        for (int i = 0; i < count; ++i) {
            QAccessibleInterface* window = QAccessibleApplication::child(i);
            if (window && !offscreen(window->object())) shown.append(window);
        }
        return shown;
    }
};

QAccessibleInterface* applicationFactory(const QString&, QObject* object) {
    if (!object || object != QCoreApplication::instance()) return nullptr;
    return new Application;
}

// Paints the view straight into the picture's own pixels: no intermediate pixmap, no second copy.
compositing::ImageRef snapshotOf(QWidget& view) {
    const qreal scale = view.devicePixelRatioF();
    const int width = int(view.width() * scale);
    const int height = int(view.height() * scale);
    if (width <= 0 || height <= 0) return nullptr;
    const std::size_t rowBytes = std::size_t(width) * 4;
    std::vector<std::uint8_t> pixels(rowBytes * std::size_t(height));  // transparent
    {
        // ARGB32 premultiplied is 'BGRA' byte order on little-endian machines.
        QImage target(pixels.data(), width, height, qsizetype(rowBytes), QImage::Format_ARGB32_Premultiplied);
        target.setDevicePixelRatio(scale);
        QPainter painter(&target);
        view.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    return compositing::Image::make(width, height, rowBytes, std::move(pixels));
}

class QtOffscreenWebView final : public OffscreenWebView {
public:
    QtOffscreenWebView(int width, int height) : view_(std::make_unique<QWebEngineView>()) {
        view_->setProperty(kOffscreen, true);
        view_->setAttribute(Qt::WA_DontShowOnScreen);
        view_->setAttribute(Qt::WA_TranslucentBackground);
        view_->setWindowFlags(Qt::FramelessWindowHint | Qt::Tool | Qt::WindowTransparentForInput |
                              Qt::WindowDoesNotAcceptFocus);
        view_->setGeometry(-30000, -30000, width, height);
        view_->page()->setBackgroundColor(Qt::transparent);
        // An error page would be drawn into the ink; a failed load leaves the view empty instead.
        view_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
        view_->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);

        timeout_ = new QTimer(view_.get());  // parent-owned
        timeout_->setSingleShot(true);
        QObject::connect(timeout_, &QTimer::timeout, view_.get(), [this] { timedOut(); });
        QObject::connect(view_->page(), &QWebEnginePage::loadingChanged, view_.get(),
                         [this](const QWebEngineLoadingInfo& info) { loadingChanged(info); });
    }

    void setNavigationHandlers(Finished finished, Failed failed) override {
        finished_ = std::move(finished);
        failed_ = std::move(failed);
    }

    void load(const std::string& url, std::chrono::milliseconds timeout) override {
        requested_ = QUrl(QString::fromStdString(url));
        interval_ = timeout;
        begin();
        view_->load(requested_);
    }

    void reload() override {
        if (requested_.isEmpty()) return;
        begin();
        // Before anything committed there is nothing to reload: ask for the page again.
        if (view_->page()->url().isEmpty())
            view_->load(requested_);
        else
            view_->reload();
    }

    void stopLoading() override { view_->stop(); }

    void takeSnapshot(SnapshotCompletion completion) override {
        auto image = snapshotOf(*view_);
        QTimer::singleShot(0, view_.get(), [completion = std::move(completion), image = std::move(image)] {
            if (completion) completion(image);
        });
    }

    void orderFront() override { view_->show(); }
    void orderOut() override { view_->hide(); }

private:
    void begin() {
        loading_ = true;
        timeout_->start(interval_);
    }

    void loadingChanged(const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            // Navigations the page starts itself get the same limit.
            if (!loading_) begin();
            return;
        case QWebEngineLoadingInfo::LoadSucceededStatus: end(std::nullopt); return;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            // An HTTP error status still delivered a page, and it was drawn: a finished navigation.
            if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
                end(std::nullopt);
            else
                end(Error(kDomain, info.errorCode(), info.errorString().toStdString()));
            return;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            end(Error(kDomain, -999, "The navigation was cancelled."));
            return;
        }
    }

    void timedOut() {
        if (!loading_) return;
        end(Error(kDomain, -1001, "The request timed out."));
        view_->stop();  // its own report comes after the one above and is dropped
    }

    // Reports the end of the current navigation once; later reports of the same one are dropped.
    void end(const OptionalError& error) {
        if (!loading_) return;
        loading_ = false;
        timeout_->stop();
        if (!error) {
            if (finished_) finished_();
        } else if (failed_) {
            failed_(*error);
        }
    }

    std::unique_ptr<QWebEngineView> view_;
    QTimer* timeout_ = nullptr;
    Finished finished_;
    Failed failed_;
    QUrl requested_;
    std::chrono::milliseconds interval_{60'000};
    bool loading_ = false;
};

}  // namespace

void prepareQtWebEngine() {
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // The engine writes its settings to the terminal as it starts; QT_LOGGING_RULES still brings them back.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Before a screen reader first asks for the application.
    QAccessible::installFactory(applicationFactory);
}

std::unique_ptr<OffscreenWebView> QtWebEngine::makeOffscreenView(int width, int height) {
    return std::make_unique<QtOffscreenWebView>(width, height);
}

}  // namespace platform::web

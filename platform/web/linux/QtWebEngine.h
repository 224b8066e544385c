#pragma once

#include "platform/web/WebView.h"

namespace platform::web {

// Call at the process entry before the QApplication exists: the engine's process settings (the
// sandbox cannot run as root; the software scene graph keeps an invisible view cheap).
void prepareQtWebEngine();

// QtWebEngine: each view a QWebEngineView that is shown but never mapped. Needs a QApplication.
class QtWebEngine : public WebEngine {
public:
    std::unique_ptr<OffscreenWebView> makeOffscreenView(int width, int height) override;
};

}  // namespace platform::web

// The entry of the tests that run the real web engine: its process settings, then a QApplication.
#include "platform/web/linux/QtWebEngine.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    platform::web::prepareQtWebEngine();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

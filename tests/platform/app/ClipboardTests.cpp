/*
 * Checks that the pasteboard reads the clipboard of the running QGuiApplication: nullopt before a
 * text is set, then that text with its leading space and newline untrimmed.
 */
#include "platform/app/linux/QtApp.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

TEST(Pasteboard, ReadsTheDesktopClipboardsPlainText) {
    int argc = 1;
    char name[] = "app_clipboard_tests";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    auto pasteboard = platform::app::makePasteboard();
    EXPECT_EQ(pasteboard->string(), std::nullopt);
    QGuiApplication::clipboard()->setText(" http://192.168.1.20:8765/abcdefgh/\n");
    EXPECT_EQ(pasteboard->string(), " http://192.168.1.20:8765/abcdefgh/\n");
}

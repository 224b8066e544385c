// The installed app on headless KDE Plasma (isolated.sh --kde), a native Wayland client sharing a
// window to the tablet stand-in through KDE's own screen-cast portal, its "Screen Sharing" dialog
// answered as a person would (tests/support/kde-dialog.py). KWin's headless output gives no
// pictures of the whole screen to any reader, so only windows are shared here.
#include "WaylandAppRun.h"

using namespace waylandapp;

TEST(KdeApp, ASharedWindowFillsItsPlaceInThePicturesAndAfterARestartWithoutTheDialog) {
    Flag window("share-window", "quillory-marker");
    const int before = dialogs();
    {
        AppRun run("");
        const auto name = run.shared(3);
        ASSERT_FALSE(name.empty()) << run.transcript();
        EXPECT_EQ(name, "Window");  // KDE's portal names no window
        EXPECT_EQ(dialogs(), before + 1);
        expectPictureSize(run, name);
        expectMarkerWindowFills(lastPicture(run));
    }
    const std::string token = storedTokenLine();
    ASSERT_FALSE(token.empty());
    AppRun again(token + "\n");
    const auto name = again.shared(3);
    ASSERT_FALSE(name.empty()) << again.transcript();
    EXPECT_EQ(name, "Window");  // KDE's portal names no window
    EXPECT_EQ(dialogs(), before + 1);
    expectMarkerWindowFills(lastPicture(again));
}

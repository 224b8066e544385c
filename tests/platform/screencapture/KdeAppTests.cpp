// The installed app on headless KDE Plasma (isolated.sh --kde), a native Wayland client sharing a
// window to the tablet stand-in through KDE's own screen-cast portal, its "Screen Sharing" dialog
// answered as a person would (tests/support/kde-dialog.py). KWin's headless output gives no
// pictures of the whole screen to any reader, so only windows are shared here.
#include "WaylandAppRun.h"

using namespace waylandapp;

TEST(KdeApp, ASharedWindowFillsItsPlaceInThePicturesAndAfterARestartWithoutTheDialog) {
    expectMarkerWindowSharedAndRestored("Window");  // KDE's portal names no window
}

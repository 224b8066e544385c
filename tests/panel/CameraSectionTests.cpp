/*
 * Drives the panel's camera section through fake camera hardware, webcams, extension manager,
 * workspace and web views, and checks what a user would see. State that must be there from the
 * start is put in the fakes or the settings before show(). After that a test clicks items by name
 * or makes a fake answer, lets the panel catch up with settle() or waitFor(), and reads
 * visibility, text and colour back. The model is asked directly where the display alone would not
 * prove the camera's state.
 */
#include "PanelFixture.h"

#include <QColor>

using namespace std::chrono_literals;
using namespace quillory_test;
using platform::avcapture::testing::FakeDevice;

namespace {

// Compared exactly with the items' colours: red for failure messages, orange while the ink page is
// awaited, green once it has loaded.
const QColor red("#e5322d"), green("#2ea043"), orange("#f08c00");

}  // namespace

class CameraSectionTest : public PanelTest {
protected:
    // The extension's device as it publishes it: output stream first, sink second.
    platform::camio::ObjectID addQuilloryCamera() {
        // The id goes back to the caller so that a test can remove the device again later.
        const auto id = hardware->addDevice(std::string("Quillory Camera"));
        hardware->addStream(id, 4);
        hardware->addStream(id, 4);
        return id;
    }
    // Which of the blocks chosen by the install state are shown.
    std::vector<bool> blocks() {
        // Expected vectors follow this order, so {false, true, false, false} means the approval
        // block alone. Comparing all four at once also catches a second block left showing beside
        // the right one.
        return {shown("notInApplicationsText"), shown("approvalBlock"), shown("installedBlock"), shown("installBlock")};
    }
};

TEST_F(CameraSectionTest, InstallingAndApproving) {
    show();
    EXPECT_EQ(blocks(), (std::vector<bool>{false, false, false, true}));  // unknown: only the button
    EXPECT_FALSE(shown("installFailedText"));
    EXPECT_FALSE(shown("cameraErrorText"));

    click("installButton");
    // The fake's replies below answer a request, so the test stops here if none was sent.
    ASSERT_EQ(extensions->requests.size(), 1u);
    extensions->needsUserApproval();
    settle();
    EXPECT_EQ(blocks(), (std::vector<bool>{false, true, false, false}));
    screenshot("camera-needs-approval");
    click("openSettingsButton");
    EXPECT_EQ(workspace->opened, std::vector<std::string>{platform::app::Workspace::cameraExtensionSettings});
    EXPECT_EQ(blocks(), (std::vector<bool>{false, true, false, false}));  // no state changed
    click("doneButton");
    EXPECT_EQ(extensions->requests.size(), 2u);  // the request goes again

    // This answers the request that the Done button sent. The panel goes back to the install
    // button and shows the error's description word for word, without its domain or code.
    extensions->fail(platform::Error{"OSSystemExtensionErrorDomain", 8, "The extension was rejected."});
    settle();
    EXPECT_EQ(blocks(), (std::vector<bool>{false, false, false, true}));
    EXPECT_TRUE(shown("installFailedText"));
    EXPECT_EQ(text("installFailedText"), "The extension was rejected.");
    EXPECT_EQ(item("installFailedText")->property("color").value<QColor>(), red);
    screenshot("camera-install-failed");
}

TEST_F(CameraSectionTest, WithoutADesktopSettingsPageApprovalShowsNoSettingsButton) {
    workspace->opens = false;
    show();
    click("installButton");
    extensions->needsUserApproval();
    settle();
    EXPECT_EQ(blocks(), (std::vector<bool>{false, true, false, false}));
    EXPECT_FALSE(shown("openSettingsButton"));
    EXPECT_TRUE(shown("doneButton"));
}

TEST_F(CameraSectionTest, OutsideTheApplicationsFolder) {
    // Only the explanation is shown here: the install button is hidden too.
    extensions->bundle = "/home/me/build/Quillory for Mac.app";
    show();
    EXPECT_EQ(blocks(), (std::vector<bool>{true, false, false, false}));
}

TEST_F(CameraSectionTest, TurningOnAndOff) {
    addQuilloryCamera();
    webcams->devices = {std::make_shared<FakeDevice>("FaceTime HD Camera", "cam-1"),
                        std::make_shared<FakeDevice>("USB Camera", "cam-2")};
    // The saved choice is the second webcam, so a picker that simply took the first would fail.
    writeSettings("cameraID=cam-2\n");
    show();
    EXPECT_EQ(blocks(), (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(item("cameraPicker")->property("count").toInt(), 2);
    EXPECT_EQ(item("cameraPicker")->property("currentText").toString(), "USB Camera");
    EXPECT_FALSE(shown("cameraStatusRow"));
    EXPECT_FALSE(enabled("turnOnButton"));  // no address yet

    // The text is no URL, yet it is enough to enable the button.
    model->setAddress("anything at all");
    settle();
    EXPECT_TRUE(enabled("turnOnButton"));
    click("turnOnButton");
    // Starting finishes some time after the click, so the running state is waited for before the
    // items are read.
    ASSERT_TRUE(waitFor([&] { return model->camera()->running(); }));
    settle();
    EXPECT_TRUE(shown("turnOffButton"));
    EXPECT_FALSE(shown("turnOnButton"));
    EXPECT_FALSE(enabled("cameraPicker"));
    EXPECT_TRUE(shown("cameraStatusRow"));
    EXPECT_EQ(item("inkDot")->property("color").value<QColor>(), orange);
    EXPECT_EQ(text("inkText"), "On; waiting for the iPad\u2026");

    // Calling back() on an empty list would be undefined, hence the ASSERT. Finishing the page's
    // load is what turns the dot from orange to green.
    ASSERT_FALSE(web->views.empty());
    web->views.back()->finishNavigation();
    settle();
    EXPECT_EQ(item("inkDot")->property("color").value<QColor>(), green);
    EXPECT_EQ(text("inkText"), "On, with the ink from the iPad");
    screenshot("camera-on");

    click("turnOffButton");
    // Read without waitFor(): the camera must have stopped by the time click() returns.
    EXPECT_FALSE(model->camera()->running());
    EXPECT_FALSE(shown("cameraStatusRow"));
    EXPECT_TRUE(enabled("cameraPicker"));

    // A failed start leaves its message in red, through turning off, until the next start.
    webcams->accessGranted = false;
    click("turnOnButton");
    ASSERT_TRUE(waitFor([&] { return model->camera()->error().has_value(); }));
    settle();
    EXPECT_TRUE(shown("cameraErrorText"));
    EXPECT_EQ(text("cameraErrorText"), QString(VirtualCamera::permissionText));
    EXPECT_EQ(item("cameraErrorText")->property("color").value<QColor>(), red);
    screenshot("camera-error");
    webcams->accessGranted = true;
    click("turnOnButton");
    ASSERT_TRUE(waitFor([&] { return model->camera()->running(); }));
    settle();
    EXPECT_FALSE(shown("cameraErrorText"));
}

TEST_F(CameraSectionTest, AWebcamPluggedOrUnpluggedLeavesThePickersChoiceAlone) {
    addQuilloryCamera();
    const auto faceTime = std::make_shared<FakeDevice>("FaceTime HD Camera", "cam-1"),
               usb = std::make_shared<FakeDevice>("USB Camera", "cam-2"),
               desk = std::make_shared<FakeDevice>("Desk Camera", "cam-3");
    webcams->devices = {faceTime, usb};
    writeSettings("cameraID=cam-2\n");
    show();
    EXPECT_EQ(item("cameraPicker")->property("currentText").toString(), "USB Camera");

    // The cases run in order on one panel, each changing the list the one before left. USB Camera
    // moves from index 1 to 1, then 0, then 1 again, so a picker that kept the index would show
    // Desk Camera in the second case.
    struct Case {
        const char* change;
        std::vector<platform::avcapture::CaptureDeviceRef> devices;
    } cases[] = {
        {"one after it", {faceTime, usb, desk}},
        {"one before it gone", {usb, desk}},
        {"one before it", {faceTime, usb, desk}},
    };
    for (const auto& c : cases) {
        webcams->plug(c.devices);
        settle();
        EXPECT_EQ(item("cameraPicker")->property("count").toInt(), int(c.devices.size())) << c.change;
        EXPECT_EQ(item("cameraPicker")->property("currentText").toString().toStdString(), "USB Camera") << c.change;
        // The model is checked as well, since the picker could show the right name while the
        // stored choice had changed.
        EXPECT_EQ(model->camera()->cameraID(), "cam-2") << c.change;
    }
}

TEST_F(CameraSectionTest, WhileOnTheCameraCanBeTurnedOffWhateverTheExtensionDoes) {
    const auto extension = addQuilloryCamera();
    webcams->devices = {std::make_shared<FakeDevice>("FaceTime HD Camera", "cam-1")};
    show();
    model->setAddress("anything at all");
    settle();
    click("turnOnButton");
    ASSERT_TRUE(waitFor([&] { return model->camera()->running(); }));

    // The extension ends under it: the install state is unknown again, the webcam still runs.
    hardware->removeDevice(extension);
    ASSERT_TRUE(waitFor([&] { return model->camera()->install() != VirtualCamera::Install::installed(); }));
    settle();
    ASSERT_TRUE(model->camera()->running());
    EXPECT_TRUE(shown("turnOffButton"));
    EXPECT_TRUE(shown("cameraStatusRow"));
    // The unknown state would normally bring up the install button, but a running camera keeps its
    // own controls in place until it is turned off.
    EXPECT_FALSE(shown("installButton"));
    screenshot("camera-on-extension-gone");

    click("turnOffButton");
    EXPECT_FALSE(model->camera()->running());
    settle();
    EXPECT_EQ(blocks(), (std::vector<bool>{false, false, false, true}));  // as always when unknown
}

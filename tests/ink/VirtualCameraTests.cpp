// The camera controller with fakes for the activation, the webcams, the camera devices and the web
// view; the pipeline and the sink writer are the real ones.
#include "VirtualCamera.h"

#include "platform/avcapture/testing/FakeCapture.h"
#include "platform/camio/testing/FakeHardware.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/sysext/testing/FakeExtensionManager.h"
#include "platform/web/testing/FakeWebView.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace std::chrono_literals;
using platform::avcapture::testing::FakeCaptureSystem;
using platform::avcapture::testing::FakeDevice;
using Install = VirtualCamera::Install;
using Field = VirtualCamera::Field;

namespace {

// Defaults in memory that count reads and writes.
struct RecordingDefaults : platform::app::UserDefaults {
    std::optional<std::string> stringForKey(const std::string& key) override {
        // A lookup that finds nothing is counted too, so a test can tell a controller that reads
        // the saved id once at construction from one that goes back to the store later.
        ++reads[key];
        auto v = values.find(key);
        return v == values.end() ? std::nullopt : std::optional(v->second);
    }
    bool boolForKey(const std::string&) override { return false; }
    void setString(const std::string& key, const std::optional<std::string>& value) override {
        // The write is logged before it is applied, and a removal is logged as an entry without a
        // value. Saving "cam-1", then "cam-2", then nothing leaves three entries here while
        // `values` ends without the key.
        writes[key].push_back(value);
        if (value)
            values[key] = *value;
        else
            values.erase(key);
    }
    std::map<std::string, std::string> values;
    std::map<std::string, int> reads;
    std::map<std::string, std::vector<std::optional<std::string>>> writes;
};

// The fake capture system, watched: whether the sink was started when permission was asked, and
// answers that can be held back and given from another thread.
struct WatchedCapture : platform::avcapture::CaptureSystem {
    std::vector<platform::avcapture::CaptureDeviceRef> discoverVideoDevices() override {
        return fake->discoverVideoDevices();
    }
    std::unique_ptr<platform::avcapture::DeviceWatch> watchVideoDevices(std::shared_ptr<platform::dispatch::Queue> queue,
                                                                        OnDevices onDevices) override {
        return fake->watchVideoDevices(std::move(queue), std::move(onDevices));
    }
    void requestAccessForVideo(std::function<void(bool)> completion) override {
        ++permissionRequests;
        // Sampled before the request is passed on, so nothing that the answer sets off can alter
        // what is recorded. Without a `sinkStarted` function the result is false.
        sinkStartedAtPermission = sinkStarted && sinkStarted();
        // While `holdAnswer` is set the completion is parked in `held` and the fake behind is not
        // asked, so its `accessGranted` plays no part. The controller waits until the test calls
        // `held` itself.
        if (holdAnswer)
            held = std::move(completion);
        else
            fake->requestAccessForVideo(std::move(completion));
    }
    // Sessions come from the inner fake, so they all end up in `fake->sessions`, where the tests
    // find the pipeline's session at index 0.
    std::shared_ptr<platform::avcapture::CaptureSession> makeSession() override { return fake->makeSession(); }
    std::variant<platform::avcapture::CaptureInputRef, platform::Error> makeDeviceInput(
        const platform::avcapture::CaptureDeviceRef& device) override {
        return fake->makeDeviceInput(device);
    }

    std::shared_ptr<FakeCaptureSystem> fake = std::make_shared<FakeCaptureSystem>();
    // Optional hook, set by the fixture because this type knows nothing of the camera hardware.
    std::function<bool()> sinkStarted;
    int permissionRequests = 0;
    bool sinkStartedAtPermission = false;
    bool holdAnswer = false;
    std::function<void(bool)> held;
};

// The web engine, watched: what the session had been asked when the renderer's view was made.
struct WatchedWeb : platform::web::testing::FakeWebEngine {
    std::unique_ptr<platform::web::OffscreenWebView> makeOffscreenView(int width, int height) override {
        // The copy is taken before the base class makes the view, so it holds just the calls the
        // session had received by then. That turns "which started first" into a check on the
        // contents of a list.
        sessionCallsAtView = sessionCalls ? sessionCalls() : std::vector<std::string>{};
        return FakeWebEngine::makeOffscreenView(width, height);
    }
    std::function<std::vector<std::string>()> sessionCalls;
    std::vector<std::string> sessionCallsAtView;
};

// Each call gives a new object, so two calls with the same id stand for one webcam that was found
// twice. The controller has to match webcams by unique id and not by pointer for the tests below
// to pass.
platform::avcapture::CaptureDeviceRef device(std::string name, std::string id) {
    return std::make_shared<FakeDevice>(std::move(name), std::move(id));
}

// The fakes are held through shared pointers that a test may replace. make() hands over whatever
// they point to at that moment, so the table tests put fresh ones in place first and call make()
// after that, once per case.
struct CameraFixture : ::testing::Test {
    CameraFixture() {
        capture->fake->devices = {device("FaceTime HD Camera", "cam-1"), device("USB Camera", "cam-2")};
        // Reads `sinkStream` and `hardware` when it is called, not now, so it follows later
        // changes to both. The hook belongs to this one `capture`: a test that puts another in its
        // place has to set it again, or sinkStartedAtPermission stays false.
        capture->sinkStarted = [this] { return sinkStream && hardware->stream(sinkStream).started; };
        // The controller's pipeline makes its session at construction, so index 0 is that session.
        // The check for an empty list covers a call made before there is one.
        web->sessionCalls = [this] {
            return capture->fake->sessions.empty() ? std::vector<std::string>{} : capture->fake->sessions[0]->calls();
        };
    }

    // The extension's device as it publishes it: output stream first, sink second.
    void addQuilloryCamera(int streams = 2) {
        const auto id = hardware->addDevice(std::string("Quillory Camera"));
        quilloryDevice = id;
        // The stream at index 1 is recorded as the sink. With `streams` = 1 the loop ends before
        // that and `sinkStream` keeps the value it had, 0 in a fresh fixture, which the helpers
        // take as "no sink". A second call after removeDevice() plays the extension's restart,
        // with new ids in both members.
        for (int i = 0; i < streams; ++i) {
            const auto stream = hardware->addStream(id, 4);
            if (i == 1) sinkStream = stream;
        }
    }

    std::shared_ptr<VirtualCamera> make() {
        // The extension lookups run on the main queue here, where the test drives them.
        camera = VirtualCamera::make(main, {std::make_shared<platform::app::Settings>(defaults), capture, hardware,
                                            platform::media::systemHostClock(), extensions, web,
                                            ownLookupQueue ? nullptr : main});
        // Set after construction, so what the controller settles while it is being built does not
        // show up in `changes`.
        camera->onChange = [this](Field f) { changes.push_back(f); };
        return camera;
    }

    // The check for 0 comes first so that the hardware is not asked for a stream that was not
    // added.
    bool sinkRunning() { return sinkStream && hardware->stream(sinkStream).started; }
    // The view made last, which after a second "Turn on" is that of the new run. There has to be
    // one: back() on an empty list is undefined, so tests assert the number of views or turn the
    // camera on first.
    std::shared_ptr<platform::web::testing::FakeViewState> view() { return web->views.back(); }

    std::shared_ptr<platform::dispatch::testing::ManualQueue> main =
        std::make_shared<platform::dispatch::testing::ManualQueue>();
    std::shared_ptr<RecordingDefaults> defaults = std::make_shared<RecordingDefaults>();
    std::shared_ptr<WatchedCapture> capture = std::make_shared<WatchedCapture>();
    std::shared_ptr<platform::camio::testing::FakeHardware> hardware =
        std::make_shared<platform::camio::testing::FakeHardware>();
    std::shared_ptr<platform::sysext::testing::FakeExtensionManager> extensions =
        std::make_shared<platform::sysext::testing::FakeExtensionManager>();
    std::shared_ptr<WatchedWeb> web = std::make_shared<WatchedWeb>();
    platform::camio::ObjectID sinkStream = 0;
    platform::camio::ObjectID quilloryDevice = 0;
    // Read by make(), so it has to be set before that call.
    bool ownLookupQueue = false;
    std::shared_ptr<VirtualCamera> camera;
    std::vector<Field> changes;
};

TEST_F(CameraFixture, InstallStateAtConstruction) {
    // The first row has the camera device present and still expects notInApplications: the folder
    // is decisive, whatever the lookup finds. The second guards against a plain prefix comparison,
    // since "/ApplicationsOld/…" begins with "/Applications" without being inside that folder.
    const struct {
        const char* name;
        std::string bundle;
        bool devicePresent;
        Install expected;
    } cases[] = {
        {"outside the applications folder", "/home/me/build/Quillory for Mac.app", true, Install::notInApplications()},
        {"a folder that only starts like it", "/ApplicationsOld/Quillory for Mac.app", false, Install::notInApplications()},
        {"inside, extension active", "/Applications/Quillory for Mac.app", true, Install::installed()},
        {"inside, extension absent", "/Applications/Quillory for Mac.app", false, Install::unknown()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New hardware for each case, since a device left from the third row would make the fourth
        // one come out as installed instead of unknown.
        hardware = std::make_shared<platform::camio::testing::FakeHardware>();
        if (c.devicePresent) addQuilloryCamera();
        extensions->bundle = c.bundle;
        make();
        main->runUntilIdle();  // the lookup
        EXPECT_EQ(camera->install(), c.expected);
        EXPECT_FALSE(camera->running());
        EXPECT_FALSE(camera->inkConnected());
        EXPECT_FALSE(camera->error());
        EXPECT_EQ(camera->ink(), nullptr);
        // The pipeline exists from construction on, while the ink renderer is made when the camera
        // is turned on.
        EXPECT_NE(camera->pipeline(), nullptr);
    }
    // Checked once after all the cases: finding out the state must not submit an activation
    // request, whichever state results.
    EXPECT_TRUE(extensions->requests.empty());
}

TEST_F(CameraFixture, InstallOutsideTheApplicationsFolderMakesNoRequest) {
    extensions->bundle = "/tmp/Quillory for Mac.app";
    make();
    camera->installExtension();
    EXPECT_EQ(camera->install(), Install::notInApplications());
    EXPECT_TRUE(extensions->requests.empty());
}

TEST_F(CameraFixture, InstallFollowsTheRequestsAnswersOnTheMainQueue) {
    // The bundle path is the fake manager's own. It counts as inside the applications folder, or
    // the state below would be notInApplications and no request would be made.
    make();
    camera->installExtension();
    ASSERT_EQ(extensions->requests.size(), 1u);
    EXPECT_EQ(extensions->requests[0].identifier, "com.norvash.pellux.mac.camera");
    // The request carries the main queue, so the manager's answers are to arrive there and not on
    // a thread of its choosing.
    EXPECT_EQ(extensions->requests[0].queue, main);
    EXPECT_EQ(camera->install(), Install::unknown());  // unchanged at submission

    platform::sysext::ExtensionProperties older{"com.norvash.pellux.mac.camera", "0.9", "/old"};
    platform::sysext::ExtensionProperties newer{"com.norvash.pellux.mac.camera", "2.0", "/new"};
    // Asked with 0.9 and 2.0 in both orders, the answer is replace each time. The versions do not
    // decide it, so an older copy of the app can put its own extension in place too.
    EXPECT_EQ(extensions->askReplacement(older, newer), platform::sysext::RequestDelegate::ReplacementAction::replace);
    EXPECT_EQ(extensions->askReplacement(newer, older), platform::sysext::RequestDelegate::ReplacementAction::replace);

    extensions->needsUserApproval();
    EXPECT_EQ(camera->install(), Install::unknown());  // applied in a task of its own
    main->runUntilIdle();
    EXPECT_EQ(camera->install(), Install::needsApproval());

    camera->installExtension();  // "Done" asks again
    // The first request is still waiting for approval here, and that does not hold back the
    // second.
    EXPECT_EQ(extensions->requests.size(), 2u);
    extensions->fail(platform::Error("OSSystemExtensionErrorDomain", 8, "The code signature is not valid."));
    main->runUntilIdle();
    EXPECT_EQ(camera->install(), Install::failed("The code signature is not valid."));
    // Shows that two failures with different texts compare as unequal. If the comparison looked at
    // the kind of state alone, the check above would pass with the wrong message.
    EXPECT_NE(camera->install(), Install::failed("Another text."));

    camera->installExtension();
    extensions->finish(platform::sysext::RequestDelegate::Result::willCompleteAfterReboot);
    main->runUntilIdle();
    // A result that takes effect after a reboot is shown as installed as well; there is no state
    // of its own for it.
    EXPECT_EQ(camera->install(), Install::installed());
    // Three changes for three answers: needsApproval, failed, installed. Submitting again between
    // them notifies nothing, and neither does the lookup, which finds no device and leaves the
    // state at unknown.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::install), 3);
}

TEST_F(CameraFixture, SavedCameraID) {
    const struct {
        const char* name;
        std::optional<std::string> saved;
        bool webcams;
        std::optional<std::string> chosen;
        // The whole list of writes is compared, not just the final value: an empty list means that
        // nothing was written, while a single entry without a value means one removal.
        std::vector<std::optional<std::string>> writes;
    } cases[] = {
        {"still connected: it stands, unwritten", "cam-2", true, "cam-2", {}},
        {"no longer connected: the first is chosen and saved", "cam-9", true, "cam-1", {"cam-1"}},
        {"nothing saved: the first is saved", std::nullopt, true, "cam-1", {"cam-1"}},
        {"no webcams at all: the entry is removed", "cam-2", false, std::nullopt, {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults = std::make_shared<RecordingDefaults>();
        if (c.saved) defaults->values["cameraID"] = *c.saved;
        // `capture` is shared by the cases and its webcams are not put back, so a row without
        // webcams has to stay the last one.
        if (!c.webcams) capture->fake->devices.clear();
        make();
        EXPECT_EQ(camera->cameraID(), c.chosen);
        // One read whichever way the choice falls. The writes made during construction do not lead
        // to a second look at the store.
        EXPECT_EQ(defaults->reads["cameraID"], 1);
        EXPECT_EQ(defaults->writes["cameraID"], c.writes);
        EXPECT_EQ(defaults->values.count("cameraID"), c.chosen ? 1u : 0u);
    }
}

TEST_F(CameraFixture, EveryAssignmentOfTheCameraIDIsSavedAndOnlyChangesNotify) {
    make();
    // Construction had nothing saved and therefore chose and saved "cam-1". That write is dropped
    // here, and it is also why assigning "cam-1" next is an assignment of the same value.
    defaults->writes.clear();
    changes.clear();
    camera->setCameraID(std::string("cam-1"));  // the same value
    camera->setCameraID(std::string("cam-2"));
    camera->setCameraID(std::nullopt);
    EXPECT_EQ(defaults->writes["cameraID"], (std::vector<std::optional<std::string>>{"cam-1", "cam-2", std::nullopt}));
    // Three assignments, two notifications: "cam-1" to "cam-1" is silent, then "cam-2" and the
    // empty choice each report once. The writes above count all three.
    EXPECT_EQ(changes, (std::vector<Field>{Field::cameraID, Field::cameraID}));
    EXPECT_EQ(defaults->values.count("cameraID"), 0u);
    EXPECT_EQ(defaults->reads["cameraID"], 1);
}

TEST_F(CameraFixture, OwnAndOtherVirtualCamerasAreNotOffered) {
    // The app's own device is matched by its exact name, so "Quillory Camera 2" and the lower-case
    // spelling stay. The word "virtual" is matched in any case and anywhere in the name, which
    // drops "VIRTUAL webcam" and "myvirtualcam", while "Virtu al" does not contain it and stays.
    capture->fake->devices = {
        device("Quillory Camera", "own"),          device("OBS Virtual Camera", "obs"),
        device("FaceTime HD Camera", "facetime"),  device("VIRTUAL webcam", "upper"),
        device("myvirtualcam", "inside"),          device("Quillory Camera 2", "similar"),
        device("quillory camera", "lowercase"),    device("Virtu al", "split"),
    };
    make();
    std::vector<std::string> ids;
    for (const auto& d : camera->cameras()) ids.push_back(d->uniqueID());
    EXPECT_EQ(ids, (std::vector<std::string>{"facetime", "similar", "lowercase", "split"}));
    // The first choice is taken from the filtered list. Taken from the full one it would be the
    // app's own camera, and the camera would be fed with its own picture.
    EXPECT_EQ(camera->cameraID(), "facetime");
}

// Webcams come and go while the app runs: the list follows, the choice stands while its webcam is
// there; while it is away the first one is shown and the saved choice kept, and it comes back
// with its webcam (a webcam unplugged for a moment does not lose the choice).
TEST_F(CameraFixture, TheListFollowsWebcamsThatComeAndGo) {
    defaults->values["cameraID"] = "cam-2";
    capture->fake->devices = {};
    make();
    EXPECT_TRUE(camera->cameras().empty());
    // At construction an empty list removes the saved id, whereas the step "all go" below keeps
    // it. Only a choice that was made or confirmed while the controller runs outlasts a time
    // without webcams.
    EXPECT_EQ(camera->cameraID(), std::nullopt) << "no webcam at start-up: the saved choice is removed";

    using Devices = std::vector<platform::avcapture::CaptureDeviceRef>;
    // A function rather than one shared object, so each step hands over new objects for the same
    // ids, and matching by pointer would lose the choice.
    const auto desk = [] { return device("Desk Camera", "cam-3"); };
    const auto usb = [] { return device("USB Camera", "cam-2"); };
    const struct {
        const char* what;
        // No value and an empty list are different things here: an empty list is a real event, all
        // webcams unplugged, while no value means that the step is a choice made by the user.
        std::optional<Devices> plugged;  // else the user picks `shown`
        std::vector<std::string> listed;
        std::optional<std::string> shown;
        // Differs from `shown` while the chosen webcam is away. In "the chosen one goes" cam-3 is
        // shown and cam-2 stays saved; two steps later cam-3 is still shown for the same reason,
        // and cam-2 is taken up again when it returns. Picking the cam-3 on show makes it the
        // saved one, and from then on the return of cam-2 changes nothing.
        std::optional<std::string> saved;
    } steps[] = {
        {"two plugged in, nothing saved",
         Devices{device("FaceTime HD Camera", "cam-1"), usb()},
         {"cam-1", "cam-2"},
         "cam-1",
         "cam-1"},
        {"the user picks the second", std::nullopt, {"cam-1", "cam-2"}, "cam-2", "cam-2"},
        {"a third comes first",
         Devices{desk(), device("FaceTime HD Camera", "cam-1"), usb()},
         {"cam-3", "cam-1", "cam-2"},
         "cam-2",
         "cam-2"},
        {"a virtual one comes",
         Devices{desk(), usb(), device("OBS Virtual Camera", "obs")},
         {"cam-3", "cam-2"},
         "cam-2",
         "cam-2"},
        {"the chosen one goes", Devices{desk()}, {"cam-3"}, "cam-3", "cam-2"},
        {"all go", Devices{}, {}, std::nullopt, "cam-2"},
        {"one that is not the chosen one comes", Devices{desk()}, {"cam-3"}, "cam-3", "cam-2"},
        {"the chosen one is back", Devices{desk(), usb()}, {"cam-3", "cam-2"}, "cam-2", "cam-2"},
        {"it goes again", Devices{desk()}, {"cam-3"}, "cam-3", "cam-2"},
        {"the user picks the one shown", std::nullopt, {"cam-3"}, "cam-3", "cam-3"},
        {"the earlier one is back: the new choice stands",
         Devices{usb(), desk()},
         {"cam-2", "cam-3"},
         "cam-3",
         "cam-3"},
    };
    // One controller goes through all the steps, and each starts from the state the one before it
    // left, so steps cannot be reordered or taken out alone.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.plugged)
            capture->fake->plug(*step.plugged);
        else
            camera->setCameraID(step.shown);
        main->runUntilIdle();
        std::vector<std::string> ids;
        for (const auto& d : camera->cameras()) ids.push_back(d->uniqueID());
        EXPECT_EQ(ids, step.listed);
        EXPECT_EQ(camera->cameraID(), step.shown);
        EXPECT_EQ(defaults->values.count("cameraID") ? std::optional(defaults->values["cameraID"]) : std::nullopt,
                  step.saved);
    }
    // The same webcams found again, as new objects, are no change.
    capture->fake->plug({device("Desk Camera", "cam-3")});
    changes.clear();
    capture->fake->plug({device("Desk Camera", "cam-3")});
    main->runUntilIdle();
    EXPECT_TRUE(changes.empty());
}

TEST_F(CameraFixture, TurningOnOpensTheSinkAsksPermissionThenStartsInkBeforeThePipeline) {
    addQuilloryCamera();
    make();
    camera->setCameraID(std::string("cam-2"));
    capture->holdAnswer = true;
    camera->turnOn(" 10.0.0.2:8765/ink ");
    main->runUntilIdle();  // the sink is opened
    EXPECT_EQ(capture->permissionRequests, 1);
    // The sink comes before the permission question, so a user whose extension is not ready is not
    // asked for the webcam first. TurnOnFailures checks the other half, that no question is put
    // when the sink fails.
    EXPECT_TRUE(capture->sinkStartedAtPermission);
    EXPECT_TRUE(web->views.empty());

    // join() makes sure the answer has been given in full before the next check, so an empty list
    // of views there means that the work was passed to the main queue, not that the thread was
    // slow.
    std::thread([answer = std::move(capture->held)] { answer(true); }).join();  // any thread
    EXPECT_TRUE(web->views.empty());  // nothing happens off the main queue
    main->runUntilIdle();

    ASSERT_EQ(web->views.size(), 1u);
    EXPECT_EQ(view()->loads, std::vector<std::string>{"http://10.0.0.2:8765/ink"});
    // "add input" is the call by which the pipeline gives the session its webcam. If it is absent
    // from the copy taken when the view was made, the renderer came first.
    for (const auto& call : web->sessionCallsAtView) EXPECT_NE(call, "add input") << "pipeline started first";
    ASSERT_EQ(capture->fake->sessions.size(), 1u);
    const auto& inputs = capture->fake->sessions[0]->inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0]->device()->uniqueID(), "cam-2");
    EXPECT_TRUE(camera->running());
    EXPECT_NE(camera->ink(), nullptr);
    EXPECT_FALSE(camera->error());
}

TEST_F(CameraFixture, OnWithAnUnreachableTabletIsRunningAndWaitsForThePage) {
    addQuilloryCamera();
    make();
    camera->turnOn("10.0.0.99:8765/ink");
    main->runUntilIdle();
    // Running depends on the sink, the permission and the webcam, not on the page: the picture
    // goes out without ink until the tablet answers.
    EXPECT_TRUE(camera->running());
    EXPECT_FALSE(camera->inkConnected());

    view()->failNavigation();
    // Each failed load is tried again 3 seconds later. The first failure leads to reload 1 within
    // this step; the second failure only sets the next wait, so the count is still 1 when it is
    // checked.
    main->advance(3s);
    view()->failNavigation();
    EXPECT_TRUE(camera->running());
    EXPECT_FALSE(camera->inkConnected());
    EXPECT_EQ(view()->reloads, 1);

    // Reload 2 happens here, and this time the page arrives.
    main->advance(3s);
    view()->finishNavigation();
    EXPECT_TRUE(camera->inkConnected());

    camera->turnOff();
    // The main queue is not run between turnOff() and these checks, so all of this has to be done
    // by the time the call returns.
    EXPECT_FALSE(camera->running());
    EXPECT_FALSE(camera->inkConnected());
    EXPECT_EQ(camera->ink(), nullptr);
    EXPECT_EQ(view()->stops, 1);
    EXPECT_FALSE(sinkRunning());
    view()->failNavigation();  // the cancelled load's report
    EXPECT_FALSE(camera->inkConnected());
    main->advance(10s);
    // Still the 2 reloads from before turning off: the late failure report must not set another
    // wait, or the 10 seconds above would have brought a third one.
    EXPECT_EQ(view()->reloads, 2);
}

TEST_F(CameraFixture, TurnOnFailures) {
    // The camera's sink answers its start with `status`.
    auto sinkAnswers = [](platform::camio::Status status) {
        // The status is captured by value because the function returned here outlives the call
        // that made it; it is run much later, from the case loop.
        return [status](CameraFixture& f) {
            f.addQuilloryCamera();
            f.hardware->stream(f.sinkStream).startStatus = status;
        };
    };
    struct Case {
        const char* name;
        std::function<void(CameraFixture&)> arrange;
        std::string message;
        // Tells how far the attempt got. It is false for the rows that fail at the device or its
        // sink, and true for those that get past it.
        bool asksPermission;
        // A flag and not part of `arrange`, because the session it applies to does not exist until
        // make() has run, and `arrange` runs before that.
        bool sessionRefuses = false;
    };
    // The rows follow the order of the steps in turning on: find the device, start its sink, ask
    // permission, take a webcam, give it to the session. "No webcam" still expects the question to
    // be put, since the webcam is looked at after the answer.
    const Case cases[] = {
        {"no camera device", [](CameraFixture&) {}, VirtualCamera::notReadyText, false},
        {"only one stream", [](CameraFixture& f) { f.addQuilloryCamera(1); }, VirtualCamera::notReadyText, false},
        {"sink cannot be started",
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.hardware->stream(f.sinkStream).startStatus = platform::camio::kHardwareUnspecifiedError;
         },
         VirtualCamera::notReadyText, false},
        {"the camera refuses this copy: others may change it",
         sinkAnswers(platform::camio::kHardwareRefusedWritableError), VirtualCamera::refusedWritableText, false},
        {"the camera refuses it while traced", sinkAnswers(platform::camio::kHardwareRefusedTracedError),
         VirtualCamera::refusedTracedText, false},
        {"the camera refuses it started with loader variables",
         sinkAnswers(platform::camio::kHardwareRefusedLoaderError), VirtualCamera::refusedLoaderText, false},
        {"permission refused",
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.capture->fake->accessGranted = false;
         },
         VirtualCamera::permissionText, true},
        {"no webcam",
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.capture->fake->devices.clear();
         },
         VirtualCamera::noCameraText, true},
        {"the session refuses the webcam", [](CameraFixture& f) { f.addQuilloryCamera(); },
         "That camera can't be used right now. Is another app using it exclusively?", true, true},
        {"no input for the webcam",
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.capture->fake->inputError = platform::Error("AVFoundationErrorDomain", -11814, "Cannot Record");
         },
         "Cannot Record", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hardware = std::make_shared<platform::camio::testing::FakeHardware>();
        capture = std::make_shared<WatchedCapture>();
        capture->fake->devices = {device("FaceTime HD Camera", "cam-1")};
        // This `capture` is new and has lost the hook from the fixture's constructor.
        capture->sinkStarted = [this] { return sinkRunning(); };
        web = std::make_shared<WatchedWeb>();
        // Ids belong to the hardware they came from. The first row adds no device, and an id left
        // over would be looked up in hardware that does not have it.
        sinkStream = 0;
        c.arrange(*this);
        make();
        ASSERT_EQ(capture->fake->sessions.size(), 1u);  // the pipeline's own, made with it
        capture->fake->sessions[0]->refuseInput = c.sessionRefuses;

        camera->turnOn("10.0.0.2:8765/ink");
        main->runUntilIdle();
        EXPECT_EQ(camera->error(), c.message);
        EXPECT_EQ(capture->permissionRequests, c.asksPermission ? 1 : 0);
        EXPECT_FALSE(camera->running());
        EXPECT_FALSE(camera->inkConnected());
        EXPECT_EQ(camera->ink(), nullptr);
        EXPECT_FALSE(sinkRunning()) << "the sink must not be left running";
        // Skips the rows without a sink and those where no start was tried, which leaves nothing
        // to compare. For the rest the stops have to match the successful starts: 1 after the
        // failures that come later, such as the refused permission, and 0 where the start itself
        // was refused.
        if (sinkStream && hardware->stream(sinkStream).starts > 0) {
            // A sink that never started is not stopped either.
            const bool started = hardware->stream(sinkStream).startStatus == platform::camio::kHardwareNoError;
            EXPECT_EQ(hardware->stream(sinkStream).stops, started ? 1 : 0);
        }
        // Covers all views made, not just the last, since a failure after the renderer was started
        // has to take it down again.
        for (const auto& v : web->views) EXPECT_FALSE(v->front) << "a renderer left running";
    }
}

// An error goes once the world has made it untrue: a webcam that appears, another one chosen, or an
// extension that is back. What nothing has answered stays.
TEST_F(CameraFixture, AnErrorThatIsNoLongerTrueGoes) {
    using Devices = std::vector<platform::avcapture::CaptureDeviceRef>;
    struct Case {
        const char* what;
        std::function<void(CameraFixture&)> arrange;  // before construction
        std::string message;                          // after turning on
        std::function<void(CameraFixture&)> change;
        bool goes;
    };
    // The second webcam goes to the end of the list, so cam-1 is still the one chosen at
    // construction, and picking cam-2 is a real change while picking cam-1 is none.
    const auto twoWebcams = [](CameraFixture& f) {
        f.addQuilloryCamera();
        f.capture->fake->devices.push_back(device("USB Camera", "cam-2"));
    };
    // Rows come in contrasting pairs, because the same event answers one message and not another.
    // A plugged-in webcam clears noCameraText but not notReadyText or permissionText; a returning
    // extension clears notReadyText but not a refusal of this copy, which its restart does nothing
    // about.
    const Case cases[] = {
        {"no camera, then one is plugged in",
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.capture->fake->devices.clear();
         },
         VirtualCamera::noCameraText, [](CameraFixture& f) { f.capture->fake->plug({device("USB Camera", "cam-2")}); },
         true},
        {"no camera, then only a virtual one comes",
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.capture->fake->devices.clear();
         },
         VirtualCamera::noCameraText,
         [](CameraFixture& f) { f.capture->fake->plug({device("OBS Virtual Camera", "obs")}); }, false},
        {"not ready, then the extension starts", [](CameraFixture&) {}, VirtualCamera::notReadyText,
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.hardware->devicesChanged();
         },
         true},
        {"not ready, then only the webcams change", [](CameraFixture&) {}, VirtualCamera::notReadyText,
         [](CameraFixture& f) { f.capture->fake->plug({device("USB Camera", "cam-2")}); }, false},
        {"the session refuses the webcam, then another is chosen", twoWebcams,
         "That camera can't be used right now. Is another app using it exclusively?",
         [](CameraFixture& f) { f.camera->setCameraID(std::string("cam-2")); }, true},
        {"the session refuses the webcam, then the same is chosen again", twoWebcams,
         "That camera can't be used right now. Is another app using it exclusively?",
         [](CameraFixture& f) { f.camera->setCameraID(std::string("cam-1")); }, false},
        {"the camera refuses this copy, then the extension starts again",
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.hardware->stream(f.sinkStream).startStatus = platform::camio::kHardwareRefusedWritableError;
         },
         VirtualCamera::refusedWritableText,
         [](CameraFixture& f) {
             f.hardware->removeDevice(f.quilloryDevice);
             f.addQuilloryCamera();
             f.hardware->devicesChanged();
         },
         false},
        {"permission refused, then a webcam comes",
         [](CameraFixture& f) {
             f.addQuilloryCamera();
             f.capture->fake->accessGranted = false;
         },
         VirtualCamera::permissionText,
         [](CameraFixture& f) {
             f.capture->fake->plug({device("FaceTime HD Camera", "cam-1"), device("USB Camera", "cam-2")});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaults = std::make_shared<RecordingDefaults>();
        hardware = std::make_shared<platform::camio::testing::FakeHardware>();
        capture = std::make_shared<WatchedCapture>();
        capture->fake->devices = Devices{device("FaceTime HD Camera", "cam-1")};
        sinkStream = 0;
        c.arrange(*this);
        make();
        // The rows in which the session refuses the webcam are recognised by the start of their
        // message. This has to come after make(), which creates the session.
        capture->fake->sessions[0]->refuseInput = std::string(c.message).starts_with("That camera");
        camera->turnOn("10.0.0.2:8765/ink");
        main->runUntilIdle();
        // An assertion rather than an expectation: if the message never appeared, its absence
        // after the change would prove nothing.
        ASSERT_EQ(camera->error(), c.message);
        c.change(*this);
        main->runUntilIdle();  // the lookups run on the main queue here
        EXPECT_EQ(camera->error(), c.goes ? std::nullopt : std::optional(c.message));
    }

    // The extension ends while the camera is on, the camera is turned off, and the extension
    // comes back: nothing is stopped any more.
    hardware = std::make_shared<platform::camio::testing::FakeHardware>();
    capture = std::make_shared<WatchedCapture>();
    capture->fake->devices = Devices{device("FaceTime HD Camera", "cam-1")};
    addQuilloryCamera();
    make();
    camera->turnOn("10.0.0.2:8765/ink");
    main->runUntilIdle();
    hardware->removeDevice(quilloryDevice);
    // Removing the device is enough for the controller to notice; no devicesChanged() is needed
    // for the loss.
    main->runUntilIdle();
    ASSERT_EQ(camera->error(), VirtualCamera::extensionGoneText);
    camera->turnOff();
    addQuilloryCamera();
    hardware->devicesChanged();
    main->runUntilIdle();
    EXPECT_EQ(camera->error(), std::nullopt) << "the extension is back";
}

// The webcam stops on its own while the camera is on (unplugged, taken away) or right after it
// started (held elsewhere): the reason shows, the camera is off with nothing left running, and
// "Turn on" starts afresh.
TEST_F(CameraFixture, AWebcamThatStopsTurnsTheCameraOffWithItsReason) {
    const struct {
        const char* what;
        bool atStart;
        std::string message;
    } cases[] = {
        {"stops while running", false, "The camera stopped. Is it still connected, and not in use by another app?"},
        {"cannot start", true, "That camera can't be used right now. Is another app using it exclusively?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hardware = std::make_shared<platform::camio::testing::FakeHardware>();
        capture = std::make_shared<WatchedCapture>();
        capture->fake->devices = {device("FaceTime HD Camera", "cam-1")};
        web = std::make_shared<WatchedWeb>();
        addQuilloryCamera();
        make();
        // Kept across the whole case: the pipeline uses the same session for the second "Turn on",
        // so the flags set on it and the checks at the end concern one object.
        auto session = capture->fake->sessions[0];
        session->failToStart = c.atStart;
        camera->turnOn("10.0.0.2:8765/ink");
        main->runUntilIdle();
        ASSERT_EQ(web->views.size(), 1u);
        // An empty block run with sync() returns after the work queued before it has been done.
        // The session is started on the pipeline's queue, so without this the failure below could
        // come before the start.
        camera->pipeline()->queue()->sync([] {});  // the session was asked to run
        if (!c.atStart) {
            main->runUntilIdle();
            ASSERT_TRUE(camera->running());
            session->failWhileRunning();
        }
        // A failure travels from the session to the pipeline's queue and from there to the main
        // queue. The two are therefore drained in this order; the other way round, the report
        // would still be waiting when the checks run.
        camera->pipeline()->queue()->sync([] {});
        main->runUntilIdle();
        EXPECT_EQ(camera->error(), c.message);
        EXPECT_FALSE(camera->running());
        EXPECT_FALSE(sinkRunning());
        EXPECT_TRUE(view()->destroyed) << "the renderer is let go";
        EXPECT_FALSE(session->isRunning());

        // Lets the session start again, for the row in which it could not. The second attempt
        // needs nothing else reset, and it has to clear the message of the first.
        session->failToStart = false;
        camera->turnOn("10.0.0.2:8765/ink");
        main->runUntilIdle();
        EXPECT_TRUE(camera->running());
        EXPECT_FALSE(camera->error());
        EXPECT_TRUE(sinkRunning());
        camera->pipeline()->queue()->sync([] {});
        EXPECT_TRUE(session->isRunning());
        camera->turnOff();
    }
}

// A failure that comes after the camera was turned off and on again belongs to the old run.
TEST_F(CameraFixture, ALateFailureOfAnEarlierRunChangesNothing) {
    addQuilloryCamera();
    make();
    auto session = capture->fake->sessions[0];
    camera->turnOn("10.0.0.2:8765/ink");
    main->runUntilIdle();
    camera->pipeline()->queue()->sync([] {});
    session->failWhileRunning();  // reported to the camera queue, not yet to the main queue
    camera->pipeline()->queue()->sync([] {});
    camera->turnOff();
    camera->turnOn("10.0.0.2:8765/ink");
    // Delivers the old report together with the work of the new run. At that point the camera is
    // on again, so a check of the running state alone would accept the report and turn the new run
    // off; it has to be told apart by the run it belongs to.
    main->runUntilIdle();
    EXPECT_TRUE(camera->running());
    EXPECT_FALSE(camera->error());
}

// Runs the main queue until `done` holds (the extension lookup runs on a queue of its own).
bool runUntil(platform::dispatch::testing::ManualQueue& main, const std::function<bool()>& done) {
    // The limit turns a condition that never comes true into a failed expectation instead of a
    // test that hangs. A steady clock is used so that setting the system time cannot shorten or
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The condition is tested before the queue is run. If it already holds, the function returns
    // true at once and tasks still waiting on the main queue stay there.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        main.runUntilIdle();
        // Gives the thread of the lookup queue time to finish and post its result, which the next
        // round then runs.
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The extension's service comes up after the app and goes again: the install state follows.
TEST_F(CameraFixture, TheInstallStateFollowsTheExtensionComingAndGoing) {
    make();
    ASSERT_EQ(camera->install(), Install::unknown());
    addQuilloryCamera();
    hardware->devicesChanged();
    EXPECT_TRUE(runUntil(*main, [&] { return camera->install() == Install::installed(); }));
    hardware->removeDevice(quilloryDevice);
    EXPECT_TRUE(runUntil(*main, [&] { return camera->install() == Install::unknown(); }));

    // Run from the build tree it stays there, whatever runs.
    extensions->bundle = "/home/me/build/Quillory for Mac.app";
    make();
    addQuilloryCamera();
    hardware->devicesChanged();
    // A fixed wait, since the expected outcome is that nothing changes and there is no condition
    // to wait for.
    std::this_thread::sleep_for(50ms);
    main->runUntilIdle();
    EXPECT_EQ(camera->install(), Install::notInApplications());
    // The listeners have to go with the controller, so it is let go before they are counted. The
    // count covers the first controller of this test too, which the second make() released.
    camera.reset();
    EXPECT_EQ(hardware->listenerCount(), 0u) << "a listener left behind";
}

// The extension ends while the camera is on: that shows, and once it is back the frames go to it.
TEST_F(CameraFixture, TheCameraFeedsTheExtensionAgainWhenItIsBack) {
    addQuilloryCamera();
    make();
    camera->turnOn("10.0.0.2:8765/ink");
    main->runUntilIdle();
    ASSERT_TRUE(camera->running());
    const auto firstSink = sinkStream;

    hardware->removeDevice(quilloryDevice);
    ASSERT_TRUE(runUntil(*main, [&] { return camera->error() == VirtualCamera::extensionGoneText; }));
    // The loss shows as a message while the camera stays on; that is what lets it take up the feed
    // again without another "Turn on".
    EXPECT_TRUE(camera->running());

    addQuilloryCamera();
    ASSERT_NE(sinkStream, firstSink);
    hardware->devicesChanged();
    ASSERT_TRUE(runUntil(*main, [&] { return !camera->error(); }));
    EXPECT_TRUE(camera->running());
    EXPECT_TRUE(sinkRunning()) << "the new extension's sink is started";

    // Gone and back before anyone looked (a service restarted at once): the new one is fed too.
    const auto secondSink = sinkStream;
    // The main queue is not run between the removal and the new device, so the controller finds a
    // camera present before and after. A check for mere presence would see no change; it has to
    // notice that the ids are different ones, or the frames would go on to the sink that is gone.
    hardware->removeDevice(quilloryDevice);
    addQuilloryCamera();
    hardware->devicesChanged();
    EXPECT_TRUE(runUntil(*main, [&] { return sinkRunning(); })) << "the sink of the one that is back";
    EXPECT_NE(sinkStream, secondSink);
    EXPECT_FALSE(camera->error());
    camera->turnOff();
    EXPECT_TRUE(runUntil(*main, [&] { return !sinkRunning(); })) << "a sink left running after Turn off";

    // Turned off while the extension is away: the promise to go on again is no longer made.
    camera->turnOn("10.0.0.2:8765/ink");
    main->runUntilIdle();
    ASSERT_TRUE(camera->running());
    hardware->removeDevice(quilloryDevice);
    ASSERT_TRUE(runUntil(*main, [&] { return camera->error() == VirtualCamera::extensionGoneText; }));
    camera->turnOff();
    // This message is cleared by turning off, unlike notReadyText, which the test further down
    // expects to stay. It speaks of a camera that is on and waiting, which is no longer so.
    EXPECT_FALSE(camera->error());
}

// The device side, watched: which threads read the camera devices.
struct ThreadWatchedHardware : platform::camio::testing::FakeHardware {
    platform::camio::Status getPropertyData(platform::camio::ObjectID object, const platform::camio::PropertyAddress& address,
                                            std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                            std::uint32_t& used, void* data) override {
        // The main thread is the one that constructed this object. The tests run the manual queue
        // on that same thread, so a lookup done in a main queue task would be counted here.
        if (std::this_thread::get_id() == mainThread) ++readsOnMain;
        ++reads;
        return FakeHardware::getPropertyData(object, address, qualifierSize, qualifier, dataSize, used, data);
    }
    std::thread::id mainThread = std::this_thread::get_id();
    // Atomic because the lookup queue's thread adds to them while the test's thread reads.
    std::atomic<int> reads{0}, readsOnMain{0};
};

// Reading the devices may block for a second (silent sockets in the camera folder): the install
// state, "Turn on" and the devices' changes read them off the main queue.
TEST_F(CameraFixture, TheExtensionIsLookedUpOffTheMainQueue) {
    // Kept under its own type as well, since `hardware` gives no access to the counters.
    auto watched = std::make_shared<ThreadWatchedHardware>();
    hardware = watched;
    ownLookupQueue = true;
    addQuilloryCamera();
    make();
    EXPECT_TRUE(runUntil(*main, [&] { return camera->install() == Install::installed(); }));
    camera->turnOn("10.0.0.2:8765/ink");
    EXPECT_TRUE(runUntil(*main, [&] { return camera->running(); }));
    hardware->devicesChanged();
    main->runUntilIdle();
    camera->turnOff();
    // Without this the next check would also pass if the devices had not been read at all.
    EXPECT_GT(watched->reads, 0);
    EXPECT_EQ(watched->readsOnMain, 0);
}

// "Turn off" lets go of the renderer: nothing keeps it, and with it the page, alive.
TEST_F(CameraFixture, TurningOffDestroysTheRenderer) {
    addQuilloryCamera();
    make();
    camera->turnOn("10.0.0.2:8765/ink");
    main->runUntilIdle();
    // A weak reference, so that the test does not itself keep the renderer alive. The main queue
    // is not run after turnOff(), so a task still holding the renderer would show as well.
    std::weak_ptr<InkRenderer> renderer = camera->ink();
    ASSERT_FALSE(renderer.expired());
    camera->turnOff();
    EXPECT_TRUE(renderer.expired());
    EXPECT_TRUE(view()->destroyed);
}

TEST_F(CameraFixture, TurningOnClearsAnEarlierMessageAndTurningOffKeepsIt) {
    make();  // no extension yet
    camera->turnOn("10.0.0.2:8765/ink");
    main->runUntilIdle();
    ASSERT_EQ(camera->error(), VirtualCamera::notReadyText);
    camera->turnOff();
    EXPECT_EQ(camera->error(), VirtualCamera::notReadyText);

    // No devicesChanged() follows, so it is "Turn on" itself that looks for the device again and
    // does not rely on the earlier result.
    addQuilloryCamera();
    changes.clear();
    camera->turnOn("10.0.0.2:8765/ink");
    main->runUntilIdle();
    EXPECT_FALSE(camera->error());
    EXPECT_TRUE(camera->running());
    // The old message is cleared before the camera reports that it runs, and each of the two is
    // notified once.
    EXPECT_EQ(changes, (std::vector<Field>{Field::error, Field::running}));
}

TEST_F(CameraFixture, ControllerGoneBeforeThePermissionAnswerLeavesNoSinkRunning) {
    addQuilloryCamera();
    make();
    capture->holdAnswer = true;
    camera->turnOn("10.0.0.2:8765/ink");
    main->runUntilIdle();
    ASSERT_TRUE(sinkRunning());
    // The request is still open: its completion sits in `held` and outlives the controller. It
    // must neither keep the controller alive nor use it after it is gone.
    camera.reset();
    // Granted on purpose, since a refusal would not go on to the renderer and the pipeline in any
    // case.
    capture->held(true);
    main->runUntilIdle();
    EXPECT_FALSE(sinkRunning());
    EXPECT_TRUE(web->views.empty());
}

}  // namespace

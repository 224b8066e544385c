/*
 * Exercises the fake camera hardware through its property calls, which return a status, 0 for
 * success, and put results into out-parameters. One test covers sizes, short buffers and
 * addresses; the other covers listeners when a device is removed. ManualQueue holds the listener
 * calls until runUntilIdle, so the test can act between the removal and its delivery.
 */
#include "platform/camio/testing/FakeHardware.h"
#include "platform/dispatch/testing/ManualQueue.h"

#include <gtest/gtest.h>

using namespace platform::camio;

// The fake follows the device side's property rules, so callers' tests mean the same there.
TEST(FakeHardware, PropertyRules) {
    platform::camio::testing::FakeHardware hardware;
    const auto camera = hardware.addDevice("Quillory Camera");
    const auto unnamed = hardware.addDevice(std::nullopt);
    // With streams present, the refusals of the stream property below come from the scope or
    // element asked for, not from an empty list.
    hardware.addStream(camera);
    hardware.addStream(camera);

    std::uint32_t size = 0;
    ASSERT_EQ(hardware.getPropertyDataSize(kObjectSystemObject, {kHardwarePropertyDevices}, 0, nullptr, size), 0);
    EXPECT_EQ(size, 8u);
    ObjectID ids[2]{};
    std::uint32_t used = 0;
    // The array has room for two IDs, but the call is told 4 bytes, half of the 8 reported above,
    // so only the first device added fits.
    ASSERT_EQ(hardware.getPropertyData(kObjectSystemObject, {kHardwarePropertyDevices}, 0, nullptr, 4, used, ids), 0);
    EXPECT_EQ(used, 4u) << "room for one entry gets one";
    EXPECT_EQ(ids[0], camera);

    StringRef name = nullptr;
    // The 8 bytes are room for the StringRef itself, not for the 15 characters of the name; that
    // is why 4 bytes are refused below.
    ASSERT_EQ(hardware.getPropertyData(camera, {kObjectPropertyName}, 0, nullptr, 8, used, &name), 0);
    EXPECT_EQ(*name, "Quillory Camera");
    EXPECT_NE(hardware.getPropertyData(unnamed, {kObjectPropertyName}, 0, nullptr, 8, used, &name), 0);
    EXPECT_EQ(hardware.getPropertyData(camera, {kObjectPropertyName}, 0, nullptr, 4, used, &name),
              kHardwareBadPropertySizeError);
    EXPECT_EQ(hardware.getPropertyDataSize(camera, {kDevicePropertyStreams, fourCharCode("inpt"), 0}, 0, nullptr, size),
              kHardwareUnknownPropertyError)
        << "only the global scope";
    EXPECT_EQ(hardware.getPropertyDataSize(camera, {kDevicePropertyStreams, kObjectPropertyScopeGlobal, 1}, 0, nullptr,
                                           size),
              kHardwareUnknownPropertyError)
        << "only the main element";
}

// A device that goes away is heard on the listener's queue, by listeners still added.
TEST(FakeHardware, DevicesListenersHearARemovalOnTheirQueue) {
    platform::camio::testing::FakeHardware hardware;
    const auto camera = hardware.addDevice("Quillory Camera");
    const auto stream = hardware.addStream(camera);
    auto queue = std::make_shared<platform::dispatch::testing::ManualQueue>();
    int heard = 0, removedHeard = 0;
    PropertyListenerID kept = 0, removed = 0;
    ASSERT_EQ(hardware.addPropertyListener(kObjectSystemObject, {kHardwarePropertyDevices}, queue,
                                           [&](ObjectID, const std::vector<PropertyAddress>&) { ++heard; }, kept),
              0);
    ASSERT_EQ(hardware.addPropertyListener(kObjectSystemObject, {kHardwarePropertyDevices}, queue,
                                           [&](ObjectID, const std::vector<PropertyAddress>&) { ++removedHeard; }, removed),
              0);
    // This refused call is handed the same ID variable as the second listener. It must leave that
    // ID alone, or the removal below would no longer name that listener.
    EXPECT_EQ(hardware.addPropertyListener(camera, {kObjectPropertyName}, queue, [](auto, auto&) {}, removed),
              kHardwareUnknownPropertyError);
    hardware.removeDevice(camera);
    EXPECT_EQ(heard, 0) << "only on the listener's queue";
    // The device is already gone but the calls have not run yet, so a listener has to be still
    // registered at delivery, not just at the time of the change.
    ASSERT_EQ(hardware.removePropertyListener(kObjectSystemObject, {kHardwarePropertyDevices}, removed), 0);
    queue->runUntilIdle();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(removedHeard, 0) << "removed before the call ran";
    EXPECT_TRUE(objectIDs(hardware, kObjectSystemObject, kHardwarePropertyDevices).empty());
    // The IDs from before the removal are stale now and have to be refused with an error.
    EXPECT_EQ(hardware.startStream(camera, stream), kHardwareBadDeviceError);
}

#pragma once

#include "CameraDeviceSource.h"
#include "CameraStreamSource.h"
#include "Provider.h"
#include "SinkStreamSource.h"

#include "platform/camio/testing/FakeStreamHost.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/media/testing/ManualHostClock.h"

#include <gtest/gtest.h>

// The extension's objects on one test queue (the platform's queue and the timer queue alike),
// with a host clock that follows the queue's virtual time unless a test hands in its own.
class ExtensionFixture : public ::testing::Test {
protected:
    using Queue = platform::dispatch::testing::ManualQueue;
    using Client = platform::camio::Client;

    void build(std::shared_ptr<platform::media::HostClock> hostClock = nullptr) {
        clock = hostClock ? hostClock : platform::media::testing::ManualHostClock::following(queue);
        provider = CameraProviderSource::make(queue, [this](std::shared_ptr<platform::dispatch::Queue> platformQueue) {
            return CameraDeviceSource::Platform{platformQueue, queue, clock};
        });
        host->attachTo(*provider->provider);
    }
    void SetUp() override { build(); }
    // The delayed consume call holds the device source, whose timer queue holds the call: let
    // the loops end so that nothing outlives the test.
    void TearDown() override {
        if (provider) {
            device().sinkRunning = false;
            output().stopStream();
        }
        while (host->complete(nullptr)) {
        }
        queue->advance(std::chrono::seconds(1));
    }

    CameraDeviceSource& device() { return *provider->deviceSource; }
    CameraStreamSource& output() { return *device().sourceStream; }
    SinkStreamSource& sink() { return *device().sinkStream; }

    void startSink(const std::shared_ptr<Client>& client) {
        sink().authorizedToStartStream(client);
        sink().startStream();
        queue->runUntilIdle();
    }

    std::shared_ptr<platform::media::SampleBuffer> frame(int width = 1280, int height = 720) {
        auto image = platform::media::PixelBuffer::create(width, height);
        return platform::media::SampleBuffer::createReadyWithImageBuffer(
            image, platform::media::VideoFormatDescription::createForImageBuffer(*image), {});
    }

    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::shared_ptr<platform::media::HostClock> clock;
    std::shared_ptr<platform::camio::testing::FakeStreamHost> host =
        std::make_shared<platform::camio::testing::FakeStreamHost>();
    std::shared_ptr<CameraProviderSource> provider;
    std::shared_ptr<Client> app = std::make_shared<Client>("app", "com.norvash.pellux.mac", 100);
    std::shared_ptr<Client> stranger = std::make_shared<Client>("stranger", "com.example.recorder", 200);
};

#pragma once

#include "platform/base/Mutex.h"
#include "platform/camio/Extension.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBufferPool.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

class CameraStreamSource;
class SinkStreamSource;

// The one virtual camera: relays every sink frame to the output stream with fresh timing, and
// sends the placeholder at 30 Hz while the sink is idle.
// Lives on the platform's queue (property queries, stream start and stop); its ticks and the
// consume loop run on `timerQueue`; consume completions arrive on a platform thread and hop to
// `timerQueue` too, so that every frame is chosen and sent on that one queue.
class CameraDeviceSource : public platform::camio::DeviceSource,
                           public std::enable_shared_from_this<CameraDeviceSource> {
public:
    // Where the device source runs and which clock it reads; tests hand in their own.
    struct Platform {
        std::shared_ptr<platform::dispatch::Queue> platformQueue;
        std::shared_ptr<platform::dispatch::Queue> timerQueue;
        std::shared_ptr<platform::media::HostClock> hostClock;
    };
    static Platform systemPlatform(std::shared_ptr<platform::dispatch::Queue> platformQueue);

    static inline const std::string deviceUUID = "8E2D5B0C-3B5A-4F7A-9C1E-6A0F2C4B7D11";
    static inline const std::string sourceStreamUUID = "1C3E5A7B-9D2F-4E6A-8B0C-2D4F6A8B0C1E";
    static inline const std::string sinkStreamUUID = "5F7A9B1C-3D5E-4F60-8A2B-4C6D8E0F1A2B";

    // Ends the process with a fatal message when the streams cannot be registered.
    static std::shared_ptr<CameraDeviceSource> make(const std::string& localizedName, Platform platform);

    // The platform's device source role.
    platform::camio::PropertySet availableProperties() const override;
    platform::camio::DeviceProperties deviceProperties(const platform::camio::PropertySet& properties,
                                                       platform::OptionalError& error) override;
    platform::OptionalError setDeviceProperties(const platform::camio::DeviceProperties& properties) override;

    // Used by the stream endpoints.
    void startSourceStream();
    void stopSourceStream();
    // Starts pulling frames from the sink (or lets the loop already running carry on).
    void consumeNextSinkBuffer();
    void setSinkClient(std::shared_ptr<platform::camio::Client> client);
    std::shared_ptr<platform::camio::Client> currentSinkClient() const;

    // Shared with the stream endpoints and the timer queue; the flags and the stamp are atomic.
    std::shared_ptr<platform::camio::Device> device;
    std::shared_ptr<CameraStreamSource> sourceStream;
    std::shared_ptr<SinkStreamSource> sinkStream;
    // The camera's frame format, which both streams describe; the placeholder's pool, the outputs
    // and the application all take the size and pixel format from that description.
    std::shared_ptr<const platform::media::VideoFormatDescription> format;
    std::shared_ptr<platform::media::PixelBufferPool> bufferPool;
    std::optional<platform::media::PixelBufferPool::AuxAttributes> bufferAux;
    const std::shared_ptr<platform::dispatch::Queue> timerQueue;
    std::shared_ptr<platform::dispatch::TimerSource> placeholderTimer;
    std::atomic<bool> sourceRunning{false};
    std::atomic<bool> sinkRunning{false};
    std::atomic<std::uint64_t> lastSinkFrame{0};  // written on `timerQueue`
    std::shared_ptr<platform::media::PixelBuffer> placeholder;

    CameraDeviceSource(Platform platform);

    // Draws the placeholder picture into a buffer of `bufferPool`; none when it cannot.
    std::shared_ptr<platform::media::PixelBuffer> makePlaceholder();

private:
    enum class ConsumeCall { start, chain };

    void construct(const std::string& localizedName);
    void placeholderTick();
    void consume(ConsumeCall call);
    void sinkBufferConsumed(std::shared_ptr<platform::media::SampleBuffer> sampleBuffer, std::uint64_t sequenceNumber,
                            bool hasMoreSampleBuffers);
    void sendToSource(const std::shared_ptr<platform::media::PixelBuffer>& imageBuffer);

    const std::shared_ptr<platform::dispatch::Queue> platformQueue_;
    const std::shared_ptr<platform::media::HostClock> hostClock_;
    mutable platform::Mutex sinkClientLock_;
    std::shared_ptr<platform::camio::Client> sinkClient_ GUARDED_BY(sinkClientLock_);
    // Whether a consume chain is alive (a request outstanding or its next call scheduled); only
    // touched on `timerQueue`, so a sink restarted meanwhile never starts a second chain.
    bool consumeChainAlive_ GUARDED_BY(*timerQueue) = false;
};

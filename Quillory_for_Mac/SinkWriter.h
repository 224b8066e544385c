#pragma once

#include "platform/camio/Hardware.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SimpleQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The application's end of the virtual camera: finds the device "Quillory Camera", starts its sink
// stream and enqueues rendered frames into the sink's queue. `open` and `stop` run on the main
// thread, `enqueue` on the camera queue; the pipeline stops its capture before it stops the writer,
// so the two never overlap.
class SinkWriter {
public:
    static constexpr const char* deviceName = "Quillory Camera";

    struct CameraDevice {
        platform::camio::ObjectID device = platform::camio::kObjectUnknown;
        std::vector<platform::camio::ObjectID> streams;
    };

    // An array-of-object-ids property; empty on any failure.
    static std::vector<platform::camio::ObjectID> listObjectIDs(platform::camio::Hardware& hardware,
                                                               platform::camio::ObjectID object,
                                                               std::uint32_t selector);
    // The first device named exactly "Quillory Camera" and its streams; none when there is none.
    static std::optional<CameraDevice> findCameraDevice(platform::camio::Hardware& hardware);
    // A writer whose sink stream is started, or none; then `refusal` gets the start's status when
    // the camera refused the start.
    static std::shared_ptr<SinkWriter> open(std::shared_ptr<platform::camio::Hardware> hardware,
                                            std::shared_ptr<platform::media::HostClock> clock,
                                            platform::camio::Status* refusal = nullptr);

    // Hands one frame to the sink; a full queue drops it.
    void enqueue(const std::shared_ptr<platform::media::PixelBuffer>& pixelBuffer);
    // Stops the sink stream and releases the queue; later frames are ignored.
    void stop();
    // Releases the queue but leaves the stream running, for a newer writer on the same stream.
    void detach();

    const platform::camio::ObjectID device;
    const platform::camio::ObjectID stream;

    SinkWriter(std::shared_ptr<platform::camio::Hardware> hardware, std::shared_ptr<platform::media::HostClock> clock,
               platform::camio::ObjectID device, platform::camio::ObjectID stream,
               std::shared_ptr<platform::media::SimpleQueue> queue);

private:
    std::shared_ptr<platform::camio::Hardware> hardware_;
    std::shared_ptr<platform::media::HostClock> clock_;
    std::atomic<std::shared_ptr<platform::media::SimpleQueue>> queue_;
};

/*
 * Offers a source stream's samples as a PipeWire camera. start() checks the stream's format,
 * builds a CameraNode from it and turns the node's states into a wanted flag; send() then
 * describes each sample as a frame for that node. The mutex protects just the node pointer, so
 * sending goes on outside it, and samples sent before a successful start() are dropped.
 */
#include "platform/pipewire/CameraOutput.h"

#include "platform/pipewire/CameraNode.h"

#include <cmath>

namespace platform::pipewire {

namespace {

Error outputError(int code, std::string text) { return Error("pipewire.output", code, std::move(text)); }

}  // namespace

CameraOutput::CameraOutput() = default;

CameraOutput::~CameraOutput() = default;

std::shared_ptr<CameraNode> CameraOutput::node() const {
    MutexLock lock(mutex_);
    return node_;
}

OptionalError CameraOutput::start(const camio::StreamFormat& format, std::function<void(bool wanted)> onWanted) {
    MutexLock lock(mutex_);
    if (node_) return outputError(1, "The PipeWire camera runs already.");
    const auto& description = format.formatDescription();
    if (!description || !CameraNode::carries(description->codecType()))
        return outputError(2, "The PipeWire camera carries only BGRA pictures.");
    const auto size = description->dimensions();
    const double frameSeconds = format.minFrameDuration().seconds();
    // Rounds to whole frames per second: a frame time of 1001/30000 s is about 29.97 and becomes
    // 30. One of 3 s rounds to 0 and is refused below.
    const long rate = std::isfinite(frameSeconds) && frameSeconds > 0 ? std::lround(1.0 / frameSeconds) : 0;
    // Checked before the casts below, which would turn a negative size into a huge unsigned one.
    if (size.width <= 0 || size.height <= 0 || rate <= 0 || rate > 1000)
        return outputError(3, "The PipeWire camera cannot offer this size or rate.");
    auto node = std::make_shared<CameraNode>(CameraNode::Format{std::uint32_t(size.width), std::uint32_t(size.height),
                                                                std::uint32_t(rate), description->codecType()});
    node->setOnState([onWanted = std::move(onWanted)](CameraNode::State state) {
        // Both waiting and published count as not wanted, so a move between them reports false
        // again.
        if (onWanted) onWanted(state == CameraNode::State::streaming);
    });
    node->start();
    // Set last, so a refused start() leaves no node behind and can be tried again with another
    // format.
    node_ = std::move(node);
    return std::nullopt;
}

void CameraOutput::send(std::shared_ptr<media::SampleBuffer> sample, bool unchanging) {
    auto node = this->node();
    if (!node || !sample || !sample->imageBuffer()) return;
    const auto& image = sample->imageBuffer();
    // A frame carries no pixel format, so the node could not notice a mismatch itself; it does
    // check the size.
    if (image->pixelFormat() != node->format().pixelFormat) return;
    const double presentation = sample->presentationTimeStamp().seconds();
    CameraNode::Frame frame;
    frame.fd = image->fd();
    frame.offset = image->offset();
    frame.width = std::uint32_t(image->width());
    frame.height = std::uint32_t(image->height());
    frame.bytesPerRow = std::uint32_t(image->bytesPerRow());
    frame.presentationNanos = std::isfinite(presentation) && presentation > 0 ? std::uint64_t(presentation * 1e9) : 0;
    frame.unchanging = unchanging;
    // Moved after the last read through `image`. The frame now owns the sample, which makes the
    // node queue it and copy on its own thread.
    frame.keepAlive = std::move(sample);
    node->send(frame);
}

}  // namespace platform::pipewire

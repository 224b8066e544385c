/*
 * Plays the host that a provider's streams talk to. attachTo points the streams of each device at
 * this object; from then on consume calls queue up, while sends and scheduled outputs go into two
 * logs. The test works from the other end: complete answers one request, and the take methods hand
 * over a log and leave it empty. One mutex guards all three containers.
 */
#pragma once

#include "platform/base/Mutex.h"
#include "platform/camio/Extension.h"

#include <deque>
#include <vector>

namespace platform::camio::testing {

// Runs a provider's streams inside the test: consume requests wait until the test answers them,
// and everything sent or acknowledged is recorded. Thread-safe.
class FakeStreamHost : public StreamHost, public std::enable_shared_from_this<FakeStreamHost> {
public:
    struct ConsumeRequest {
        Stream* stream = nullptr;
        std::shared_ptr<Client> client;
        ConsumeCompletion completion;
    };
    struct Sent {
        Stream* stream = nullptr;
        std::shared_ptr<media::SampleBuffer> sampleBuffer;
        Discontinuity discontinuity = 0;
        std::uint64_t hostTimeInNanoseconds = 0;
    };

    // The streams are given a weak reference, so a shared_ptr must already own this object;
    // without one, weak_from_this() is empty and the streams get no host.
    void attachTo(const Provider& provider) {
        for (const auto& device : provider.devices())
            for (const auto& stream : device->streams()) stream->attach(weak_from_this());
    }

    void consume(Stream& stream, const std::shared_ptr<Client>& client, ConsumeCompletion completion) override {
        MutexLock lock(mutex_);
        requests_.push_back({&stream, client, std::move(completion)});
    }
    void scheduledOutputChanged(Stream&, const ScheduledOutput& output) override {
        MutexLock lock(mutex_);
        scheduled_.push_back(output);
    }
    void send(Stream& stream, std::shared_ptr<media::SampleBuffer> sampleBuffer, Discontinuity discontinuity,
              std::uint64_t hostTimeInNanoseconds) override {
        MutexLock lock(mutex_);
        sent_.push_back({&stream, std::move(sampleBuffer), discontinuity, hostTimeInNanoseconds});
    }

    std::size_t pendingRequests() const {
        MutexLock lock(mutex_);
        return requests_.size();
    }
    std::shared_ptr<Client> pendingClient() const {
        MutexLock lock(mutex_);
        // Null means that no request waits or that the oldest one carries a null client;
        // pendingRequests tells the two apart.
        return requests_.empty() ? nullptr : requests_.front().client;
    }
    // Answers the oldest consume request (as the platform's thread would); false when none waits.
    bool complete(std::shared_ptr<media::SampleBuffer> sampleBuffer, std::uint64_t sequenceNumber = 0,
                  bool hasMore = false, OptionalError error = std::nullopt) {
        ConsumeRequest request;
        {
            MutexLock lock(mutex_);
            if (requests_.empty()) return false;
            request = std::move(requests_.front());
            requests_.pop_front();
        }
        // Runs with the lock released, because a completion may ask for the next buffer at once,
        // and consume takes mutex_ itself.
        request.completion(std::move(sampleBuffer), sequenceNumber, kDiscontinuityNone, hasMore, std::move(error));
        return true;
    }

    std::vector<Sent> takeSent() {
        MutexLock lock(mutex_);
        // Leaves an empty log behind, so a call returns just what was sent since the previous one.
        return std::exchange(sent_, {});
    }
    std::vector<ScheduledOutput> takeScheduled() {
        MutexLock lock(mutex_);
        return std::exchange(scheduled_, {});
    }

private:
    mutable Mutex mutex_;
    std::deque<ConsumeRequest> requests_ GUARDED_BY(mutex_);
    std::vector<Sent> sent_ GUARDED_BY(mutex_);
    std::vector<ScheduledOutput> scheduled_ GUARDED_BY(mutex_);
};

}  // namespace platform::camio::testing

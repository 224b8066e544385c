/*
 * Stands in for a network connection in tests. Calls from the code under test are only recorded,
 * under a mutex, and nothing answers them until the test fires an event or completes a send or
 * read. Those answers are posted to the queue given to start(), so start() must come before them.
 * The factory keeps the connections it makes so that the test can reach them.
 */
#pragma once

#include "platform/base/Mutex.h"
#include "platform/net/Connection.h"

#include <utility>

namespace platform::net::testing {

// A connection whose events and completions the test fires by hand; each one is delivered on
// the connection's queue, as a real one would be. Safe to drive from the test's thread.
class FakeConnection : public Connection, public std::enable_shared_from_this<FakeConnection> {
public:
    // Entry i here and entry i of completions_ come from the same send() call.
    struct Sent {
        Opcode opcode;
        std::vector<std::uint8_t> data;
    };

    explicit FakeConnection(std::string url) : url(std::move(url)) {}

    const std::string url;

    void setStateHandler(StateHandler handler) override {
        MutexLock lock(mutex_);
        handler_ = std::move(handler);
    }
    // Only remembers the queue; preparing and ready come when the test fires them.
    void start(std::shared_ptr<dispatch::Queue> queue) override {
        MutexLock lock(mutex_);
        queue_ = std::move(queue);
    }
    void send(std::vector<std::uint8_t> data, Opcode opcode, SendCompletion completion) override {
        MutexLock lock(mutex_);
        sent_.push_back({opcode, std::move(data)});
        completions_.push_back(std::move(completion));
    }
    void receiveMessage(ReceiveCompletion completion) override {
        MutexLock lock(mutex_);
        reads_.push_back(std::move(completion));
    }
    // Only counts. Neither a cancelled event nor errors for pending operations follow unless the
    // test produces them.
    void cancel() override {
        MutexLock lock(mutex_);
        ++cancels_;
    }

    // Runs `f` (a lambda that REQUIRES(mutex_)) with the mutex held.
    template <typename F>
    auto locked(F f) const {
        // The result is returned by value, so callers get a copy that later calls on other threads
        // do not change.
        MutexLock lock(mutex_);
        return f();
    }

    bool started() const {
        return locked([&]() REQUIRES(mutex_) { return queue_ != nullptr; });
    }
    int cancels() const {
        return locked([&]() REQUIRES(mutex_) { return cancels_; });
    }
    std::vector<Sent> sent() const {
        return locked([&]() REQUIRES(mutex_) { return sent_; });
    }
    std::size_t pendingReads() const {
        return locked([&]() REQUIRES(mutex_) { return reads_.size(); });
    }

    // The handler is copied when the event is fired, so replacing it afterwards does not affect
    // events already queued.
    void fire(State state, OptionalError error = std::nullopt) {
        MutexLock lock(mutex_);
        queue_->async([handler = handler_, state, error] {
            if (handler) handler(state, error);
        });
    }
    // Completes the send with this index (in order of sending); text sends may have none.
    void completeSend(std::size_t index, OptionalError error = std::nullopt) {
        MutexLock lock(mutex_);
        // at() throws for an index that was not sent. The completion is copied and stays in the
        // list, so the indices of other sends do not shift.
        queue_->async([completion = completions_.at(index), error] {
            if (completion) completion(error);
        });
    }
    // Completes the oldest outstanding read.
    void completeRead(std::optional<Message> message, OptionalError error = std::nullopt) {
        MutexLock lock(mutex_);
        // A read must be outstanding, as front() on an empty vector is undefined. Unlike sends,
        // the read is removed, so the next call completes the one after it.
        auto completion = std::move(reads_.front());
        reads_.erase(reads_.begin());
        // The lambda is mutable so that the captured message can be moved out into the completion.
        queue_->async([completion = std::move(completion), message = std::move(message), error]() mutable {
            completion(std::move(message), error);
        });
    }

private:
    mutable Mutex mutex_;
    StateHandler handler_ GUARDED_BY(mutex_);
    std::shared_ptr<dispatch::Queue> queue_ GUARDED_BY(mutex_);
    std::vector<Sent> sent_ GUARDED_BY(mutex_);
    std::vector<SendCompletion> completions_ GUARDED_BY(mutex_);
    std::vector<ReceiveCompletion> reads_ GUARDED_BY(mutex_);
    int cancels_ GUARDED_BY(mutex_) = 0;
};

class FakeConnectionFactory : public ConnectionFactory {
public:
    // Takes any URL and does not return null, so rejecting a bad endpoint is not simulated.
    std::shared_ptr<Connection> makeConnection(const std::string& url) override {
        auto connection = std::make_shared<FakeConnection>(url);
        MutexLock lock(mutex_);
        made_.push_back(connection);
        return connection;
    }

    std::vector<std::shared_ptr<FakeConnection>> made() const {
        MutexLock lock(mutex_);
        return made_;
    }

private:
    mutable Mutex mutex_;
    // In order of creation. The strong references keep a connection open to inspection after its
    // owner has let go of it.
    std::vector<std::shared_ptr<FakeConnection>> made_ GUARDED_BY(mutex_);
};

}  // namespace platform::net::testing

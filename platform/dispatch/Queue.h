#pragma once

#include "platform/base/ThreadAnnotations.h"

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <optional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace platform::dispatch {

// CLOCK_MONOTONIC: the clock of every queue deadline and of host ticks.
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

enum class Priority { background, utility, defaultPriority, userInitiated, userInteractive };

// Host tick counter (CLOCK_MONOTONIC nanoseconds); timebase 1/1.
std::uint64_t hostTicks();
double hostSeconds();

// Cancels delayed work that has not run yet. Copies share the one flag.
class Cancellation {
public:
    Cancellation();
    void cancel() const;
    bool isCancelled() const;

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A serial queue: work runs one item at a time, in order, on the queue's own thread. A field that
// only the queue's work touches says so with GUARDED_BY(*queue_); assertCurrent() is what holds it.
class CAPABILITY("queue") Queue : public std::enable_shared_from_this<Queue> {
public:
    using Work = std::function<void()>;

    virtual ~Queue() = default;

    virtual const std::string& label() const = 0;
    virtual void async(Work work) = 0;
    // Runs `work` on the queue once the queue's clock reaches `deadline`.
    virtual void at(TimePoint deadline, Work work) = 0;
    virtual TimePoint now() const = 0;
    virtual bool isCurrent() const = 0;

    void after(Duration delay, Work work) { at(now() + delay, std::move(work)); }

    // Like `after`, but the delay is counted on the continuous clock (CLOCK_BOOTTIME), which keeps
    // counting while the machine sleeps. Queues without such a clock fall back to their own.
    virtual void afterContinuous(Duration delay, Work work) { after(delay, std::move(work)); }

    // Delayed work that a Cancellation can still call off.
    Cancellation afterCancellable(Duration delay, Work work, bool continuousClock = false);

    // Blocks until `work` has run on the queue. Calling it from the queue itself would deadlock:
    // that is a programming error and aborts.
    void sync(const Work& work);

    template <typename F>
    auto syncResult(F&& f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::optional<R> result;
        sync([&] { result.emplace(f()); });
        return std::move(*result);
    }

    // Aborts when called off the queue (the thread checks of every class that lives on a queue).
    void assertCurrent() const ASSERT_CAPABILITY(this);
    void assertNotCurrent() const;
};

std::shared_ptr<Queue> makeSerialQueue(std::string label, Priority priority);

}  // namespace platform::dispatch

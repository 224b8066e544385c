/*
 * Builds cancellable delays, blocking calls and thread checks on the virtual methods of a concrete
 * queue, and reads the monotonic host clock.
 */
#include "platform/dispatch/Queue.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform::dispatch {

std::uint64_t hostTicks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

double hostSeconds() { return static_cast<double>(hostTicks()) / 1e9; }

Cancellation::Cancellation() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
void Cancellation::cancel() const { cancelled_->store(true); }
bool Cancellation::isCancelled() const { return cancelled_->load(); }

Cancellation Queue::afterCancellable(Duration delay, Work work, bool continuousClock) {
    Cancellation cancellation;
    auto guarded = [cancellation, work = std::move(work)] {
        // Cancelling doesn't remove the item: it still comes up at its deadline and then does
        // nothing, so whatever `work` captured can live until then.
        if (!cancellation.isCancelled()) work();
    };
    if (continuousClock) {
        afterContinuous(delay, std::move(guarded));
    } else {
        after(delay, std::move(guarded));
    }
    return cancellation;
}

void Queue::sync(const Work& work) {
    assertNotCurrent();
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing locals by reference works because this frame stays blocked in wait() until
    // set_value() has been called.
    async([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

void Queue::assertCurrent() const {
#if QUILLORY_THREAD_CHECKS
    if (!isCurrent()) {
        std::fprintf(stderr, "fatal: not on queue \"%s\"\n", label().c_str());
        std::abort();
    }
#endif
}

// Checks only when QUILLORY_THREAD_CHECKS is nonzero; otherwise the body is empty and a sync from
// the queue's own thread waits forever.
void Queue::assertNotCurrent() const {
#if QUILLORY_THREAD_CHECKS
    if (isCurrent()) {
        std::fprintf(stderr, "fatal: sync onto queue \"%s\" from the queue itself\n", label().c_str());
        std::abort();
    }
#endif
}

}  // namespace platform::dispatch

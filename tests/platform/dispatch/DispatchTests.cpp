/*
 * Exercises the serial queue and what is built on it: timers and cancellable delayed work. Tests
 * that need exact times use a ManualQueue, whose time they move with advance(), so ticks can be
 * counted without waiting; the others use a real queue with its own thread. A timer is given its
 * interval and handler first and ticks after resume().
 */
#include "platform/dispatch/Timer.h"
#include "platform/dispatch/testing/ManualQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::dispatch::makeSerialQueue;
using platform::dispatch::Priority;
using platform::dispatch::TimerSource;
using platform::dispatch::testing::ManualQueue;

TEST(SerialQueue, RunsInOrderOnItsOwnThreadAndSyncWaits) {
    auto queue = makeSerialQueue("quillory.test.queue", Priority::userInitiated);
    std::vector<int> order;
    // The vector needs no lock: a serial queue runs one task at a time, and the sync() below
    // returns only after these have run.
    for (int i = 0; i < 100; ++i) queue->async([&order, i] { order.push_back(i); });
    bool onQueue = false;
    queue->sync([&] { onQueue = queue->isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue->isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(queue->syncResult([] { return 42; }), 42);
}

TEST(SerialQueueDeathTest, SyncFromTheQueueItselfAborts) {
    // The threadsafe style runs the test binary again for the death test instead of relying on a
    // bare fork, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto queue = makeSerialQueue("quillory.test.self", Priority::defaultPriority);
            queue->sync([&] { queue->sync([] {}); });
        },
        "from the queue itself");
}

TEST(TimerSource, FirstTickNowThenStrictAbsoluteDeadlines) {
    auto queue = std::make_shared<ManualQueue>();
    const auto start = queue->now();
    std::vector<std::chrono::nanoseconds> ticks;
    auto timer = TimerSource::make(queue);
    // Integer division gives 66,666,666 ns, so the 15th further tick is due at 999,999,990 ns,
    // just inside the one second advanced below.
    timer->schedule(std::chrono::nanoseconds(1'000'000'000 / 15));
    timer->setHandler([&] { ticks.push_back(queue->now() - start); });
    timer->resume();
    queue->runUntilIdle();
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0], 0ns);
    queue->advance(1s);
    // 1 s at 1/15 s holds 15 further ticks, each on its own absolute deadline.
    ASSERT_EQ(ticks.size(), 16u);
    EXPECT_EQ(ticks[15], 15 * std::chrono::nanoseconds(1'000'000'000 / 15));
    timer->cancel();
    queue->advance(1s);
    EXPECT_EQ(ticks.size(), 16u);
}

TEST(TimerSource, DroppingTheLastReferenceStopsIt) {
    auto queue = std::make_shared<ManualQueue>();
    int count = 0;
    auto timer = TimerSource::make(queue);
    timer->schedule(10ms);
    timer->setHandler([&] { ++count; });
    timer->resume();
    queue->advance(25ms);
    // Ticks at 0, 10 and 20 ms; the next would be due at 30.
    EXPECT_EQ(count, 3);
    timer.reset();
    queue->advance(100ms);
    EXPECT_EQ(count, 3);
}

TEST(TimerSource, RealQueueKeepsItsRateWithoutDrift) {
    auto queue = makeSerialQueue("quillory.test.timer", Priority::userInteractive);
    // Atomic because the handler counts on the queue's thread while the test reads here.
    std::atomic<int> count{0};
    auto timer = TimerSource::make(queue);
    timer->schedule(10ms);
    timer->setHandler([&] {
        ++count;
        std::this_thread::sleep_for(3ms);  // handler work must not push later deadlines
    });
    timer->resume();
    std::this_thread::sleep_for(205ms);
    timer->cancel();
    // Ticks at 0, 10, ... 200 ms would make 21; the range leaves room for a busy machine.
    EXPECT_GE(count.load(), 15);
    EXPECT_LE(count.load(), 22);
}

TEST(Cancellation, CancelledDelayedWorkNeverRuns) {
    auto queue = std::make_shared<ManualQueue>();
    int ran = 0;
    auto first = queue->afterCancellable(3s, [&] { ran += 1; }, true);
    // Adding 10 instead of 1 shows which work ran. The returned handle is dropped at once, and
    // that must not cancel the work.
    queue->afterCancellable(3s, [&] { ran += 10; });
    first.cancel();
    queue->advance(2900ms);
    EXPECT_EQ(ran, 0);
    queue->advance(100ms);
    EXPECT_EQ(ran, 10);
}

TEST(SerialQueue, LastOwnerMayLetGoFromInsideItsOwnTask) {
    auto queue = makeSerialQueue("quillory.test.last", Priority::defaultPriority);
    std::promise<void> released;
    auto done = released.get_future();
    // The task waits until async() has returned: a caller must not be inside a queue's async
    // while the queue is destroyed, and this one holds no reference of its own.
    std::promise<void> posted;
    // Shared, because the task takes its own copy and waits on that.
    auto postedFuture = posted.get_future().share();
    // The capture below moves `queue` away, so the call has to go through a plain pointer.
    auto* raw = queue.get();
    raw->async([queue = std::move(queue), &released, postedFuture]() mutable {
        postedFuture.wait();
        queue.reset();  // the queue is destroyed here, on its own thread
        released.set_value();
    });
    posted.set_value();
    // The time limit turns a queue that hangs while destroying itself into a failed expectation.
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

#include "platform/base/WeakCall.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/testing/ManualQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::weakCall;
using platform::weakCallOn;
using platform::dispatch::makeSerialQueue;
using platform::dispatch::Priority;
using platform::dispatch::testing::ManualQueue;

namespace {

struct Target {
    std::vector<std::string> heard;
    const std::uint8_t* bytesSeen = nullptr;
    bool ranOnQueue = false;
    std::shared_ptr<platform::dispatch::Queue> queue;

    void note(const std::string& what, int n) { heard.push_back(what + std::to_string(n)); }
    void take(std::vector<std::uint8_t> bytes) {
        bytesSeen = bytes.data();
        ranOnQueue = queue && queue->isCurrent();
    }
};

}  // namespace

TEST(WeakCall, RunsWithBoundThenCallArgumentsOnlyWhileTheTargetLives) {
    auto target = std::make_shared<Target>();
    auto member = weakCall(std::weak_ptr<Target>(target), &Target::note);
    auto bound = weakCall(std::weak_ptr<Target>(target), &Target::note, std::string("b"));
    auto lambda = weakCall(std::weak_ptr<Target>(target), [](Target& t, int n) { t.note("l", n); });
    member("m", 1);
    bound(2);
    bound(3);  // a timer's handler runs again with the same bound value
    lambda(4);
    EXPECT_EQ(target->heard, (std::vector<std::string>{"m1", "b2", "b3", "l4"}));
    // The callables hold the target weakly: they neither keep it alive nor run once it is gone.
    std::weak_ptr<Target> watch = target;
    target.reset();
    EXPECT_TRUE(watch.expired());
    member("m", 5);
    bound(6);
    lambda(7);
}

TEST(WeakCallOn, PostsToTheQueueAndLooksTheTargetUpWhenTheWorkRuns) {
    auto queue = std::make_shared<ManualQueue>();
    auto target = std::make_shared<Target>();
    auto post = weakCallOn(queue, std::weak_ptr<Target>(target), &Target::note, std::string("p"));
    std::string text = "q";
    auto postText = weakCallOn(queue, std::weak_ptr<Target>(target), &Target::note);
    post(1);
    postText(text, 2);
    text = "changed";  // the argument went along at the call
    EXPECT_TRUE(target->heard.empty());
    queue->runUntilIdle();
    EXPECT_EQ(target->heard, (std::vector<std::string>{"p1", "q2"}));

    // Gone between the call and the work: nothing runs.
    post(3);
    std::weak_ptr<Target> watch = target;
    target.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(queue->runUntilIdle(), 1u);
}

TEST(WeakCallOn, RunsOnTheQueuesThreadAndMovesItsArgumentsThrough) {
    auto queue = makeSerialQueue("quillory.test.weakcall", Priority::defaultPriority);
    auto target = std::make_shared<Target>();
    target->queue = queue;
    std::vector<std::uint8_t> bytes(1 << 20, 7);
    const auto* original = bytes.data();
    // A picture handed across must arrive as the same memory, never as a copy.
    weakCallOn(queue, std::weak_ptr<Target>(target), &Target::take)(std::move(bytes));
    queue->sync([] {});
    EXPECT_TRUE(target->ranOnQueue);
    EXPECT_EQ(target->bytesSeen, original);
}

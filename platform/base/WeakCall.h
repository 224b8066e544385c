#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace platform {

// Callbacks, timers and completions hold their target weakly and do nothing once it is gone.

// A callable that runs `f(target, bound..., args...)` while `weak` still lives, and nothing after.
// `f` is a member function of T or anything callable with a T&. The bound values are kept and
// passed on every call, so the callable may run many times (a timer's handler).
template <typename T, typename F, typename... Bound>
auto weakCall(std::weak_ptr<T> weak, F f, Bound... bound) {
    return [weak = std::move(weak), f = std::move(f), ... bound = std::move(bound)](auto&&... args) {
        if (auto target = weak.lock()) std::invoke(f, *target, bound..., std::forward<decltype(args)>(args)...);
    };
}

// Like weakCall, but every call posts to `queue` (a dispatch queue, held strongly), taking its
// arguments along; the target is looked up there, when the work runs, not at the call.
template <typename Queue, typename T, typename F, typename... Bound>
auto weakCallOn(std::shared_ptr<Queue> queue, std::weak_ptr<T> weak, F f, Bound... bound) {
    return [queue = std::move(queue),
            call = weakCall(std::move(weak), std::move(f), std::move(bound)...)](auto&&... args) {
        queue->async([call, ... args = std::forward<decltype(args)>(args)]() mutable { call(std::move(args)...); });
    };
}

}  // namespace platform

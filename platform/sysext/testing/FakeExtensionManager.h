/*
 * Stands in for the system's extension manager in tests: submitted requests are kept in order, and
 * the test then plays the system's side of the latest one. Approval, finish and failure go through
 * post() to the queue handed over with the request, so that queue must run before the delegate
 * hears of them. The replacement question is a direct call instead, because its answer has to be
 * returned.
 */
#pragma once

#include "platform/sysext/SystemExtensions.h"

#include <optional>
#include <vector>

namespace platform::sysext::testing {

// Records the requests; the test plays the system's answers to the latest one on its queue.
class FakeExtensionManager : public ExtensionManager {
public:
    struct Request {
        std::string identifier;
        std::shared_ptr<dispatch::Queue> queue;
        std::weak_ptr<RequestDelegate> delegate;
    };

    void submitActivationRequest(const std::string& identifier, std::shared_ptr<dispatch::Queue> delegateQueue,
                                 std::weak_ptr<RequestDelegate> delegate) override {
        requests.push_back({identifier, std::move(delegateQueue), std::move(delegate)});
    }
    std::string bundlePath() const override { return bundle; }
    std::string applicationsFolder() const override { return applications; }

    void needsUserApproval() { post([](RequestDelegate& d) { d.requestNeedsUserApproval(); }); }
    void finish(RequestDelegate::Result result = RequestDelegate::Result::completed) {
        post([result](RequestDelegate& d) { d.requestDidFinishWithResult(result); });
    }
    void fail(Error error) {
        post([error = std::move(error)](RequestDelegate& d) { d.requestDidFailWithError(error); });
    }
    // Asks the replacement question on the request's queue and gives back the answer.
    std::optional<RequestDelegate::ReplacementAction> askReplacement(const ExtensionProperties& existing,
                                                                     const ExtensionProperties& replacement) {
        auto delegate = requests.back().delegate.lock();
        if (!delegate) return std::nullopt;
        return delegate->actionForReplacingExtension(existing, replacement);
    }

    std::string bundle = "/Applications/Quillory for Mac.app";
    std::string applications = "/Applications/";
    std::vector<Request> requests;

private:
    template <typename F>
    void post(F call) {
        // Needs a submitted request, since back() on an empty vector is undefined. The task holds
        // the delegate weakly and locks it only when it runs, so a delegate released in between is
        // skipped.
        const Request& request = requests.back();
        request.queue->async([delegate = request.delegate, call = std::move(call)] {
            if (auto d = delegate.lock()) call(*d);
        });
    }
};

}  // namespace platform::sysext::testing

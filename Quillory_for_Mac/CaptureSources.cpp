/*
 * Turns what the capture service reports into the list of sources a person can pick from.
 * listSources fetches the content and hands it to makeSources, which filters and sorts the windows
 * and puts displays and desktop choices ahead of them. ownedBy also serves Capture, which uses it
 * to leave the app's own windows out of a display's picture. No state is kept between calls.
 */
#include "CaptureSources.h"

#include "platform/text/Text.h"

#include <algorithm>

namespace sc = platform::screencapture;

namespace {

constexpr const char* enDashSeparator = " \xE2\x80\x93 ";  // space, U+2013, space

// The limits are inclusive: a window of 320 × 200 is listed, one 319 wide is not.
bool isListed(const sc::Window& window, const std::optional<std::string>& own) {
    return window.isOnScreen && window.frame.width >= 320 && window.frame.height >= 200 && window.windowLayer == 0 &&
           !ownedBy(window, own);
}

std::string titled(std::string name, const std::optional<std::string>& detail) {
    // An empty detail counts as none, so no name ends in a bare dash.
    if (detail && !detail->empty()) name += enDashSeparator + *detail;
    return name;
}

std::string titleOf(const sc::Window& window) {
    return titled(window.owningApplication ? window.owningApplication->applicationName : "Window", window.title);
}

Source::Kind kindOf(const sc::DesktopChoice& choice) {
    // Each kind other than lastGrant becomes askTheDesktop. Capture::startWithContent maps the
    // other way and must stay in step.
    return choice.kind == sc::DesktopChoice::Case::lastGrant ? Source::Kind::lastGrant()
                                                             : Source::Kind::askTheDesktop();
}

}  // namespace

bool ownedBy(const sc::Window& window, const std::optional<std::string>& bundleIdentifier) {
    const auto owner = window.owningApplication ? std::optional(window.owningApplication->bundleIdentifier) : std::nullopt;
    // Two absent values compare equal, so without an identifier this is true for windows that have
    // no owner.
    return owner == bundleIdentifier;
}

std::vector<Source> makeSources(const sc::ShareableContent& content, const std::optional<std::string>& own) {
    std::vector<Source> windows;
    for (const auto& window : content.windows)
        if (isListed(window, own)) windows.push_back({Source::Kind::window(window.windowID), titleOf(window)});
    // Stable, so windows with equal titles keep the service's order and do not swap places between
    // refreshes.
    std::stable_sort(windows.begin(), windows.end(), [](const Source& a, const Source& b) {
        return platform::text::localizedStandardCompare(a.title, b.title) < 0;
    });

    std::vector<Source> sources;
    const auto count = content.displays.size();
    // The number in the title is the position counted from 1, not the display's id: two displays
    // become "Screen 1" and "Screen 2".
    for (std::size_t k = 0; k < count; ++k) {
        sources.push_back({Source::Kind::display(content.displays[k].displayID),
                           count == 1 ? "Whole screen" : "Screen " + std::to_string(k + 1)});
    }
    for (const auto& choice : content.desktopChoices)
        sources.push_back({kindOf(choice), titled(choice.name, choice.detail)});
    sources.insert(sources.end(), std::make_move_iterator(windows.begin()), std::make_move_iterator(windows.end()));
    return sources;
}

void listSources(std::shared_ptr<sc::Service> service, std::optional<std::string> own, SourcesCompletion completion,
                 std::shared_ptr<platform::dispatch::Queue> completionQueue) {
    service->getShareableContent(
        true, true,
        [own = std::move(own), completion = std::move(completion), completionQueue = std::move(completionQueue)](
            sc::ShareableContent content, platform::OptionalError error) mutable {
            std::vector<Source> sources;
            // After an error the list stays empty and the error goes along with it.
            if (!error) sources = makeSources(content, own);
            // This path and the one below move completion's arguments or completion itself away,
            // so the callback is good for one call.
            if (!completionQueue) return completion(std::move(sources), std::move(error));
            completionQueue->async([completion = std::move(completion), sources = std::move(sources),
                                    error = std::move(error)]() mutable { completion(std::move(sources), std::move(error)); });
        });
}

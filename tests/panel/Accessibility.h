#pragma once

// The accessibility bus as a screen reader reads it (libatspi): find a program's controls by role
// and name, read their states and text, and do their actions.

#include <atspi/atspi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory_test::a11y {

struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Node = std::unique_ptr<AtspiAccessible, Unref>;

inline std::string take(gchar* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

inline std::string name(AtspiAccessible* node) { return take(atspi_accessible_get_name(node, nullptr)); }
inline std::string description(AtspiAccessible* node) { return take(atspi_accessible_get_description(node, nullptr)); }
inline AtspiRole role(AtspiAccessible* node) { return atspi_accessible_get_role(node, nullptr); }

inline bool has(AtspiAccessible* node, AtspiStateType state) {
    std::unique_ptr<AtspiStateSet, Unref> states(atspi_accessible_get_state_set(node));
    return states && atspi_state_set_contains(states.get(), state);
}
inline bool showing(AtspiAccessible* node) { return has(node, ATSPI_STATE_SHOWING); }

inline std::vector<std::string> actions(AtspiAccessible* node) {
    std::vector<std::string> names;
    std::unique_ptr<AtspiAction, Unref> action(atspi_accessible_get_action_iface(node));
    if (!action) return names;
    const int count = atspi_action_get_n_actions(action.get(), nullptr);
    for (int i = 0; i < count; ++i) names.push_back(take(atspi_action_get_action_name(action.get(), i, nullptr)));
    return names;
}

// Does the action named `action` ("Press"), as Orca or a switch does; false when it has none.
inline bool act(AtspiAccessible* node, const std::string& action = "Press") {
    const auto names = actions(node);
    std::unique_ptr<AtspiAction, Unref> iface(atspi_accessible_get_action_iface(node));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == action) return atspi_action_do_action(iface.get(), int(i), nullptr);
    }
    return false;
}

inline std::string text(AtspiAccessible* node) {
    std::unique_ptr<AtspiText, Unref> iface(atspi_accessible_get_text_iface(node));
    return iface ? take(atspi_text_get_text(iface.get(), 0, -1, nullptr)) : std::string();
}

// Every node under `root`, depth first, `root` included.
inline void walk(AtspiAccessible* root, const std::function<void(AtspiAccessible*)>& visit) {
    visit(root);
    const int count = atspi_accessible_get_child_count(root, nullptr);
    for (int i = 0; i < count; ++i) {
        Node child(atspi_accessible_get_child_at_index(root, i, nullptr));
        if (child) walk(child.get(), visit);
    }
}

inline std::vector<Node> findAll(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match) {
    std::vector<Node> found;
    walk(root, [&](AtspiAccessible* node) {
        if (match(node)) found.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(node)));
    });
    return found;
}

// The one control of `role` named `name` that is on screen, if there is one.
inline Node shown(AtspiAccessible* root, AtspiRole role, const std::string& name) {
    auto found =
        findAll(root, [&](AtspiAccessible* n) { return a11y::role(n) == role && a11y::name(n) == name && showing(n); });
    return found.empty() ? nullptr : std::move(found.front());
}

// Polls the bus until `done` holds; false after `timeout`.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The application published by process `pid`, once it is on the bus.
inline Node application(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Node found;
    waitFor(
        [&] {
            Node desktop(atspi_get_desktop(0));
            // Read afresh each time: the app changes under us, and the bus's events are not followed here.
            atspi_accessible_set_cache_mask(desktop.get(), ATSPI_CACHE_NONE);
            const int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
            for (int i = 0; i < count && !found; ++i) {
                Node app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
                if (app && pid_t(atspi_accessible_get_process_id(app.get(), nullptr)) == pid) found = std::move(app);
            }
            return found != nullptr;
        },
        timeout);
    if (found) atspi_accessible_set_cache_mask(found.get(), ATSPI_CACHE_NONE);
    return found;
}

}  // namespace quillory_test::a11y

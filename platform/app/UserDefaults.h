#pragma once

#include <optional>
#include <string>

namespace platform::app {

// The user's application defaults (standard domain): the file, and its rules (what the file may
// be, how a value is written in it). The system reads them through `Settings`, which knows the keys.
// Every write reaches the store before it returns, because the app saves nothing when it quits.
// Used on the main thread.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // None when the key is absent.
    virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
    // "true"/"false" as written by hand; absent or unreadable counts as false.
    virtual bool boolForKey(const std::string& key) = 0;
    // None removes the key.
    virtual void setString(const std::string& key, const std::optional<std::string>& value) = 0;
};

}  // namespace platform::app

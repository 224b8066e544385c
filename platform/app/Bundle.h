#pragma once

#include <optional>
#include <string>

namespace platform::app {

// The application's bundle as the system describes it.
class Bundle {
public:
    static constexpr const char* appIdentifier = "com.norvash.pellux.mac";

    virtual ~Bundle() = default;

    virtual std::optional<std::string> bundleIdentifier() const = 0;
};

}  // namespace platform::app

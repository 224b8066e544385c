#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

// A platform failure as the system's classes see it: a domain, a code and the text a user reads.
struct Error {
    std::string domain;
    int code = 0;
    std::string localizedDescription;

    Error() = default;
    Error(std::string domain, int code, std::string description)
        : domain(std::move(domain)), code(code), localizedDescription(std::move(description)) {}

    bool operator==(const Error&) const = default;
};

// An operation's outcome: none on success.
using OptionalError = std::optional<Error>;

}  // namespace platform

#pragma once

#include "platform/app/UserDefaults.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace platform::app {

// The user's stored choices, one typed value each, over the application defaults: the one place
// that knows the keys and what a stored value may be (the defaults' backend knows the file). The
// model owns it and hands it to the parts that keep a value of their own. Used on the main
// thread, as the defaults are; every write reaches the file before it returns.
class Settings {
public:
    static constexpr const char* addressKey = "address";
    static constexpr const char* sourceKey = "source";
    static constexpr const char* testPatternKey = "testPattern";
    static constexpr const char* cameraIDKey = "cameraID";
    static constexpr const char* screenCastRestoreTokenKey = "screenCastRestoreToken";

    // An overlay address is never longer.
    static constexpr std::size_t maxAddressLength = 2048;

    // The stored address: none when absent, and none with `tooLong` when the stored text is longer
    // than an address can be.
    struct Address {
        std::optional<std::string> value;
        bool tooLong = false;
    };

    explicit Settings(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

    Address address() const {
        auto text = defaults_->stringForKey(addressKey);
        if (text && text->size() > maxAddressLength) return {std::nullopt, true};
        return {std::move(text), false};
    }
    void setAddress(const std::string& value) { defaults_->setString(addressKey, value); }

    // The id of the chosen window or display.
    std::optional<std::string> source() const { return defaults_->stringForKey(sourceKey); }
    void setSource(const std::optional<std::string>& value) { defaults_->setString(sourceKey, value); }

    // Only ever set from outside the application; absent is off.
    bool testPattern() const { return defaults_->boolForKey(testPatternKey); }

    // The unique ID of the chosen webcam.
    std::optional<std::string> cameraID() const { return defaults_->stringForKey(cameraIDKey); }
    void setCameraID(const std::optional<std::string>& value) { defaults_->setString(cameraIDKey, value); }

    // The screen-cast portal's token, with which a later share needs no dialog; an empty one is none.
    std::optional<std::string> screenCastRestoreToken() const {
        auto token = defaults_->stringForKey(screenCastRestoreTokenKey);
        if (token && token->empty()) token.reset();
        return token;
    }
    void setScreenCastRestoreToken(const std::optional<std::string>& value) {
        defaults_->setString(screenCastRestoreTokenKey, value);
    }

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace platform::app

#pragma once

#include "platform/app/Pasteboard.h"
#include "platform/app/Workspace.h"

#include <vector>

namespace platform::app::testing {

// A clipboard the test fills.
class FakePasteboard : public Pasteboard {
public:
    std::optional<std::string> text;
    std::optional<std::string> string() override { return text; }
};

// Records what was opened; `opens` says whether the desktop had a page for it.
class FakeWorkspace : public Workspace {
public:
    std::vector<std::string> opened;
    bool opens = true;
    bool openURL(const std::string& url) override {
        opened.push_back(url);
        return opens;
    }
    bool canOpenURL(const std::string&) const override { return opens; }
};

}  // namespace platform::app::testing

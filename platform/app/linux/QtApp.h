#pragma once

#include "platform/app/Bundle.h"
#include "platform/app/Pasteboard.h"
#include "platform/app/Settings.h"
#include "platform/app/UserDefaults.h"
#include "platform/app/Workspace.h"

#include <filesystem>
#include <memory>

namespace platform::app {

// $XDG_CONFIG_HOME/com.norvash.pellux.mac.conf (~/.config when unset).
std::filesystem::path defaultSettingsFile();

// QSettings in INI form at `file`.
std::shared_ptr<UserDefaults> makeUserDefaults(const std::filesystem::path& file = defaultSettingsFile());
// The stored choices over the defaults at `file`.
inline std::shared_ptr<Settings> makeSettings(const std::filesystem::path& file = defaultSettingsFile()) {
    return std::make_shared<Settings>(makeUserDefaults(file));
}
// QClipboard; needs a QGuiApplication.
std::shared_ptr<Pasteboard> makePasteboard();
// QDesktopServices, with the settings pages mapped to the desktop's own.
std::shared_ptr<Workspace> makeWorkspace();
std::shared_ptr<Bundle> makeBundle();

}  // namespace platform::app

// Prints the installation layout the running executable sees: its path and its applications folder.
#include "platform/sysext/linux/UserServiceExtensions.h"

#include <cstdio>

int main() {
    const auto layout = platform::sysext::UserServiceExtensionManager::installedLayout();
    std::printf("%s\n%s\n", layout.bundlePath.c_str(), layout.applicationsFolder.c_str());
}

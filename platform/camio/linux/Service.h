#pragma once

#include "platform/camio/Extension.h"

namespace platform::camio {

// Starts serving the provider over the real transport: a socket in $XDG_RUNTIME_DIR/camio/. None
// and an error when it cannot.
std::unique_ptr<Service> startService(std::shared_ptr<Provider> provider, const ServiceInfo& info,
                                      OptionalError& error);

}  // namespace platform::camio

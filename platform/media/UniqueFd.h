#pragma once

#include "platform/base/UniqueFd.h"

namespace platform::media {

using UniqueFd = platform::UniqueFd;

}  // namespace platform::media

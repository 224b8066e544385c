#pragma once

#include "platform/base/ChildProcess.h"

namespace quillory::test {

// The tests' name for it (a class, so that test headers can declare it ahead).
class ChildProcess : public platform::ChildProcess {
public:
    using platform::ChildProcess::ChildProcess;
};

}  // namespace quillory::test

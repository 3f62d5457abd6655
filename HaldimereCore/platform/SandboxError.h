// The platform layer's error: a step of the network lock that the kernel refused. (The
// connection probe never fails; every problem is one of its outcomes.)
#pragma once

#include <stdexcept>

namespace haldimere {

// What the user sees names the step and the system's reason.
struct SandboxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace haldimere

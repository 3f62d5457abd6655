// The one place a broken precondition stops the program.
#include "HaldimereCore/platform/Precondition.h"

#include <cstdio>
#include <cstdlib>

namespace haldimere {

void preconditionFailed(const char* message) noexcept {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

} // namespace haldimere

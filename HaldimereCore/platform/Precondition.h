// How the core checks its preconditions: a broken one is a fault in the calling code, never a
// condition a user can act on, so it stops the program with a message instead of throwing.
#pragma once

namespace haldimere {

// Writes "<message>" to standard error and aborts.
[[noreturn]] void preconditionFailed(const char* message) noexcept;

inline void precondition(bool holds, const char* message) noexcept {
    if (!holds) preconditionFailed(message);
}

} // namespace haldimere

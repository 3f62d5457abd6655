// Sandbox: the kernel-enforced lock that keeps the desktop program off the network. Once applied
// it holds for the rest of the process's life and for every child it starts.
#pragma once

#include "HaldimereCore/platform/SandboxError.h"

namespace haldimere {

// What the kernel enforces on this process right now.
struct SandboxState {
    bool noNewPrivileges = false; // "NoNewPrivs: 1" in /proc/self/status
    bool seccompFilter = false;   // "Seccomp: 2": at least one filter is installed
    int landlockABI = 0;          // the kernel's Landlock version, 0 when it has none
    bool landlockNetwork = false; // this process applied the Landlock TCP bind/connect denial

    bool operator==(const SandboxState&) const = default;
};

namespace Sandbox {

// Locks the calling process out of the network: no new privileges, a seccomp filter that
// refuses socket() with EPERM for every family but AF_UNIX, then closes every descriptor already
// open that is a socket of another family or an io_uring instance (standard input, output and
// error are pointed at /dev/null instead), then (with Landlock ABI 4 or later) a ruleset that
// denies every TCP bind and connect. Call it while the process has one thread:
// the seccomp filter is synchronised to all threads, but Landlock binds only the caller.
// Throws SandboxError when a step fails; steps already taken stay in force.
void apply();

// Reads back what is in force on this process.
SandboxState inForce();

} // namespace Sandbox

} // namespace haldimere

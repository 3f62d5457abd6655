// Sandbox: the kernel-enforced lock that keeps the desktop program off the network. Once applied
// it holds for the rest of the process's life and for every child it starts.
#pragma once

#include "HaldimereCore/platform/SandboxError.h"

#include <filesystem>
#include <vector>

namespace haldimere {

// What the kernel enforces on this process right now.
struct SandboxState {
    bool noNewPrivileges = false; // "NoNewPrivs: 1" in /proc/self/status
    bool seccompFilter = false;   // "Seccomp: 2": at least one filter is installed
    int landlockABI = 0;          // the kernel's Landlock version, 0 when it has none
    bool landlockNetwork = false; // this process applied the Landlock TCP bind/connect denial
    bool landlockFiles = false;   // ... and Landlock's limits on where it writes
    bool landlockScopes = false;  // ... and its scoping of abstract sockets and signals

    bool operator==(const SandboxState&) const = default;
};

namespace Sandbox {

// The folders the desktop program writes in once it runs: `dataFolder` (its library), its
// configuration folder ($XDG_CONFIG_HOME/Haldimere), its cache folder ($XDG_CACHE_HOME/Haldimere)
// and the temporary folder ($TMPDIR, else /tmp). Folders that cannot be worked out are left out.
std::vector<std::filesystem::path> programFolders(const std::filesystem::path& dataFolder);

// Locks the calling process out of the network: no new privileges, a seccomp filter that
// refuses socket() with EPERM for every family but AF_UNIX, then closes every descriptor already
// open that is a socket of another family or an io_uring instance (standard input, output and
// error are pointed at /dev/null instead), then, as far as the kernel's Landlock goes, one
// ruleset: creating, writing, renaming and removing files only beneath `writable` (each made
// when missing) and writing /dev/null; no TCP bind or connect (ABI 4); no connection to an
// abstract Unix socket and no signal to a process outside the sandbox (ABI 6). Reading and
// executing stay open. Call it while the process has one thread: the seccomp filter is
// synchronised to all threads, but Landlock binds only the caller. Throws SandboxError when a
// step fails; steps already taken stay in force.
void apply(const std::vector<std::filesystem::path>& writable = {});

// Reads back what is in force on this process.
SandboxState inForce();

} // namespace Sandbox

} // namespace haldimere

// The downloader's own sandbox: once applied, the process and its children can write only under
// the shared models folder (and to /dev/null), while reading stays open for the system's
// libraries, fonts, certificates and configuration. The kernel enforces it through Landlock.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace haldimere::downloader {

struct FolderSandboxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace FolderSandbox {

enum class Outcome { applied, unavailable };

// Restricts writing to `writable` (which must exist) or, when it is absent, to nothing at all.
// Binds the calling thread and the threads and processes it starts later, so it is called
// before any other thread exists. `unavailable` when the kernel has no Landlock; throws
// FolderSandboxError when a step fails.
Outcome apply(const std::optional<std::filesystem::path>& writable);

// The kernel's Landlock version, 0 without Landlock.
int landlockVersion();

} // namespace FolderSandbox
} // namespace haldimere::downloader

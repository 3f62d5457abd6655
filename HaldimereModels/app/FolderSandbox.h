// The downloader's own sandbox: once applied, the process and its children can write only under
// the shared models folder (and to /dev/null), and read only that folder, the system's libraries,
// fonts, icons, certificates and configuration, the program's own folder and the desktop settings
// Qt reads; nothing else of the home folder. The kernel enforces it through Landlock.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace haldimere::downloader {

struct FolderSandboxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace FolderSandbox {

enum class Outcome { applied, unavailable };

// What may be read (and the programs and libraries there run) besides the models folder: the
// system's folders, the program's own folder, and the user's font, icon, theme and display
// settings, worked out from the environment as Qt does. Paths that do not exist are left out.
std::vector<std::filesystem::path> readable();

// Restricts writing to `writable` (which must exist) or, when it is absent, to nothing at all,
// and reading to `writable` and readable(). Binds the calling thread and the threads and
// processes it starts later, so it is called before any other thread exists. `unavailable` when
// the kernel has no Landlock; throws FolderSandboxError when a step fails.
Outcome apply(const std::optional<std::filesystem::path>& writable);

// The kernel's Landlock version, 0 without Landlock.
int landlockVersion();

} // namespace FolderSandbox
} // namespace haldimere::downloader

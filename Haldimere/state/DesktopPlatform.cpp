// The operating-system facts and stand-ins that the application state uses.
#include "Haldimere/state/DesktopPlatform.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace haldimere::desktop::DesktopPlatform {

namespace fs = std::filesystem;

fs::path supportFolder() {
    // The same rule as the shared models folder's, so both programs agree on the data home.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return fs::path(data) / "Haldimere";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return fs::path(home) / ".local" / "share" / "Haldimere";
    }
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir) / ".local" / "share" / "Haldimere";
    }
    // No home folder at all: the root stands in, as Qt's own home lookup does, so opening the
    // library fails with the file system's reason instead of writing into the working folder.
    return fs::path("/.local/share/Haldimere");
}

int physicalMemoryGB() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return int(
        (static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize)) >> 30);
}

std::optional<QString> bookmark(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) return std::nullopt;
    fs::path absolute = fs::absolute(folder, error);
    if (error) return std::nullopt;
    return QString::fromStdString(absolute.lexically_normal().string());
}

std::optional<fs::path> resolveBookmark(const QString& bookmark) {
    fs::path path(bookmark.toStdString());
    std::error_code error;
    if (!path.is_absolute() || !fs::exists(path, error)) return std::nullopt;
    return path;
}

bool startAccess(const fs::path& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

void stopAccess(const fs::path&) {}

} // namespace haldimere::desktop::DesktopPlatform

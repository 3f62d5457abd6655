// Landlock filesystem rules: reading, running and every write-type right are handled (so denied
// everywhere), then reading and running are granted again on the system's folders and the few
// settings of the user's that Qt reads, and everything beneath the models folder.
#include "HaldimereModels/app/FolderSandbox.h"

#include "HaldimereCore/platform/LandlockInterface.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace haldimere::downloader::FolderSandbox {
namespace {

namespace fs = std::filesystem;

using namespace haldimere::landlock;
constexpr std::uint64_t reading = execute | readFile | readDir;

[[noreturn]] void fail(const char* step) {
    throw FolderSandboxError(std::string("Haldimere Models could not restrict what it reads and "
                                         "writes (") +
                             step + ": " + std::strerror(errno) + ").");
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Grants `rights` beneath `path`; a path that cannot be opened is skipped, since what is not
// there cannot be read either.
void allow(int ruleset, const fs::path& path, std::uint64_t rights) {
    Descriptor beneath{::open(path.c_str(), O_PATH | O_CLOEXEC)};
    if (beneath.fd < 0) return;
    struct stat info {};
    if (::fstat(beneath.fd, &info) != 0) return;
    if (!S_ISDIR(info.st_mode)) rights &= fileRights;
    PathBeneathAttr rule{rights, beneath.fd};
    if (::syscall(SYS_landlock_add_rule, ruleset, rulePathBeneath, &rule, 0U) != 0)
        fail("landlock_add_rule");
}

// An environment variable holding an absolute path, as the XDG rules take them.
std::optional<fs::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value != '/') return std::nullopt;
    return fs::path(value);
}

} // namespace

int landlockVersion() {
    return landlock::version();
}

std::vector<fs::path> readable() {
    // The system: programs and libraries, their data (fonts, icons, themes, certificates,
    // locales), configuration, font caches, the machine's identity for the display's
    // libraries, and what the C library and Qt read of the running process and the processor.
    std::vector<fs::path> paths{"/usr",
                                "/lib",
                                "/lib64",
                                "/lib32",
                                "/libx32",
                                "/bin",
                                "/sbin",
                                "/etc",
                                "/var/cache/fontconfig",
                                "/var/lib/dbus/machine-id",
                                "/proc/self",
                                "/proc/cpuinfo",
                                "/proc/meminfo",
                                "/proc/stat",
                                "/sys/devices/system/cpu",
                                "/dev/null",
                                "/dev/zero",
                                "/dev/random",
                                "/dev/urandom"};
    // /etc/resolv.conf may lead to a file kept elsewhere (by a resolver service, say).
    std::error_code noPath;
    if (auto resolver = fs::canonical("/etc/resolv.conf", noPath); !noPath)
        paths.push_back(resolver);
    // The program's own folder: installed beside its libraries' data, or in the build tree.
    if (auto self = fs::read_symlink("/proc/self/exe", noPath); !noPath)
        paths.push_back(self.parent_path());
    // Certificates named by the TLS library's own variables.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"})
        if (auto path = absoluteVariable(name)) paths.push_back(*path);
    // The desktop settings Qt and the display's libraries read; nothing else of the home folder.
    const auto home = absoluteVariable("HOME");
    const auto config =
        absoluteVariable("XDG_CONFIG_HOME").value_or(home ? *home / ".config" : fs::path());
    const auto data =
        absoluteVariable("XDG_DATA_HOME").value_or(home ? *home / ".local" / "share" : fs::path());
    const auto cache =
        absoluteVariable("XDG_CACHE_HOME").value_or(home ? *home / ".cache" : fs::path());
    if (!config.empty())
        for (const char* name : {"gtk-3.0", "qt6ct", "kdeglobals", "fontconfig", "Trolltech.conf"})
            paths.push_back(config / name);
    if (!data.empty())
        for (const char* name : {"fonts", "icons", "themes"})
            paths.push_back(data / name);
    if (!cache.empty()) paths.push_back(cache / "fontconfig");
    if (home) {
        for (const char* name :
             {".fonts", ".fonts.conf", ".icons", ".themes", ".Xauthority", ".Xresources"})
            paths.push_back(*home / name);
    }
    // Fonts, icons and themes of the other data folders the desktop names (an application
    // store's, say); only those parts, since such a folder may lie in the home folder.
    if (const char* folders = std::getenv("XDG_DATA_DIRS")) {
        std::string list = folders;
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            const fs::path folder = list.substr(start, end - start);
            if (folder.is_absolute())
                for (const char* name : {"fonts", "icons", "themes"})
                    paths.push_back(folder / name);
            start = end + 1;
        }
    }
    // The display's key. The runtime folder is not read: its sockets are reached without
    // reading it, and it may hold mounts of the user's files.
    if (auto authority = absoluteVariable("XAUTHORITY")) paths.push_back(*authority);
    return paths;
}

Outcome apply(const std::optional<fs::path>& writable) {
    const int version = landlockVersion();
    if (version == 0) return Outcome::unavailable;
    const std::uint64_t handled = writingRights(version) | reading;

    // Only the file-system part of the attribute: this ruleset handles no network right.
    RulesetAttr attr{handled};
    Descriptor ruleset{static_cast<int>(
        ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr.handledAccessFS, 0U))};
    if (ruleset.fd < 0) fail("landlock_create_ruleset");
    if (writable) allow(ruleset.fd, *writable, handled);
    for (const auto& path : readable())
        allow(ruleset.fd, path, reading);
    // Libraries write to /dev/null now and then; it holds nothing.
    allow(ruleset.fd, "/dev/null", writeFile | (version >= 3 ? truncate : 0));
    // The one-downloader socket may live in the user's runtime folder; a socket is all that may
    // be made there, and nothing there may be removed, so a stale one is cleared before this.
    if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) allow(ruleset.fd, *runtime, makeSock);

    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
    if (::syscall(SYS_landlock_restrict_self, ruleset.fd, 0U) != 0) fail("landlock_restrict_self");
    return Outcome::applied;
}

} // namespace haldimere::downloader::FolderSandbox

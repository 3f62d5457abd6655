// Sandbox: no_new_privs, a seccomp socket filter, closing the network descriptors opened before
// it, and one Landlock ruleset for files, TCP and scoping, applied in that order (Landlock and
// unprivileged seccomp both need no_new_privs first).
#include "HaldimereCore/platform/Sandbox.h"

#include "HaldimereCore/platform/LandlockInterface.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace haldimere {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t nativeArch = AUDIT_ARCH_X86_64;
// x32 calls arrive with the x86_64 audit arch and this bit set in the number.
constexpr std::uint32_t x32SyscallBit = 0x40000000;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArch = AUDIT_ARCH_AARCH64;
#else
#error "The socket filter knows only socketcall-free architectures (x86_64, aarch64)."
#endif

constexpr int landlockNetworkABI = 4;
constexpr int landlockScopeABI = 6;

std::atomic<bool> landlockNetworkApplied{false};
std::atomic<bool> landlockFilesApplied{false};
std::atomic<bool> landlockScopesApplied{false};

[[noreturn]] void fail(const char* step) {
    throw SandboxError(std::string("Haldimere could not lock itself out of the network (") + step +
                       ": " + std::strerror(errno) + ").");
}

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return sock_filter{code, 0, 0, k};
}
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t ifTrue,
                           std::uint8_t ifFalse) {
    return sock_filter{code, ifTrue, ifFalse, k};
}

void installSocketFilter() {
    constexpr std::uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    // The first argument is an int; only its low 32 bits count.
    constexpr std::uint32_t familyOffset = offsetof(seccomp_data, args[0]);
    sock_filter program[] = {
        // A foreign architecture (32-bit calls on a 64-bit kernel) has other numbers and
        // socketcall(): refuse all of it rather than filter it wrongly.
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, nativeArch, 1, 0),
        statement(BPF_RET | BPF_K, deny),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        jump(BPF_JMP | BPF_JGE | BPF_K, x32SyscallBit, 0, 1),
        statement(BPF_RET | BPF_K, deny),
#endif
        // io_uring can create sockets without the socket() call this filter watches.
        jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
        statement(BPF_RET | BPF_K, deny),
        jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        statement(BPF_LD | BPF_W | BPF_ABS, familyOffset),
        jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        statement(BPF_RET | BPF_K, deny),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0)
        fail("seccomp");
}

// Whether an open descriptor reaches past this machine's own processes: a socket of any family
// but AF_UNIX, or an io_uring instance (which can open and use sockets of its own).
bool reachesTheNetwork(int descriptor, const std::string& target) {
    if (target == "anon_inode:[io_uring]") return true;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    int family = -1;
    socklen_t length = sizeof family;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) return true;
    return family != AF_UNIX;
}

// The filter stops new sockets only: descriptors opened before it (inherited from the parent or
// made earlier in this process) would still send and receive. Each of those is closed; the three
// standard ones are pointed at /dev/null instead, so a later open() cannot take their numbers.
void closeInheritedNetworkDescriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) fail("listing open descriptors");
    std::vector<int> descriptors;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number != ::dirfd(folder))
            descriptors.push_back(static_cast<int>(number));
    }
    ::closedir(folder);
    for (int descriptor : descriptors) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (!reachesTheNetwork(descriptor, length > 0 ? std::string(target, length) : "")) continue;
        if (descriptor <= STDERR_FILENO) {
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null < 0 || ::dup2(null, descriptor) < 0) fail("closing an inherited socket");
            ::close(null);
        } else {
            ::close(descriptor);
        }
    }
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Grants `rights` beneath `path`. A folder that cannot be opened (or made) gets no rule: writing
// there then fails later with the file system's own reason, which is no worse than a lock.
void allowBeneath(int ruleset, const std::filesystem::path& path, std::uint64_t rights) {
    Descriptor beneath{::open(path.c_str(), O_PATH | O_CLOEXEC)};
    if (beneath.fd < 0) return;
    struct stat info {};
    if (::fstat(beneath.fd, &info) != 0) return;
    // Only these rights may be granted on a single file; the others are about folder entries.
    if (!S_ISDIR(info.st_mode)) rights &= landlock::fileRights;
    landlock::PathBeneathAttr rule{rights, beneath.fd};
    if (::syscall(SYS_landlock_add_rule, ruleset, landlock::rulePathBeneath, &rule, 0U) != 0)
        fail("landlock_add_rule");
}

// One ruleset for all that this kernel's Landlock can do: writing only beneath `writable` (and to
// /dev/null), no TCP bind or connect at all, and no abstract Unix socket or signal reaching a
// process outside the sandbox. Reading and executing are not handled: documents come from
// anywhere, and whatever runs from in here inherits all of this.
void restrictWithLandlock(int abi, const std::vector<std::filesystem::path>& writable) {
    landlock::RulesetAttr attr{landlock::writingRights(abi), 0, 0};
    std::size_t attrSize = offsetof(landlock::RulesetAttr, handledAccessNet);
    if (abi >= landlockNetworkABI) {
        attr.handledAccessNet = landlock::bindTCP | landlock::connectTCP;
        attrSize = offsetof(landlock::RulesetAttr, scoped);
    }
    if (abi >= landlockScopeABI) {
        attr.scoped = landlock::scopeAbstractUnixSocket | landlock::scopeSignal;
        attrSize = sizeof attr;
    }
    Descriptor ruleset{
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0U))};
    if (ruleset.fd < 0) fail("landlock_create_ruleset");
    for (const auto& folder : writable) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        allowBeneath(ruleset.fd, folder, attr.handledAccessFS);
    }
    // Libraries write to /dev/null now and then; it keeps nothing.
    allowBeneath(ruleset.fd, "/dev/null", landlock::writeFile | landlock::truncate);
    if (::syscall(SYS_landlock_restrict_self, ruleset.fd, 0U) != 0) fail("landlock_restrict_self");
    landlockFilesApplied = true;
    landlockNetworkApplied = attr.handledAccessNet != 0;
    landlockScopesApplied = attr.scoped != 0;
}

} // namespace

std::vector<std::filesystem::path>
Sandbox::programFolders(const std::filesystem::path& dataFolder) {
    namespace fs = std::filesystem;
    // The XDG rule: a variable that is unset or not absolute counts as absent.
    auto variable = [](const char* name) -> std::optional<fs::path> {
        const char* value = std::getenv(name);
        if (!value || *value != '/') return std::nullopt;
        fs::path path = fs::path(value).lexically_normal();
        // "/var/tmp/" names the same folder as "/var/tmp".
        return path.has_filename() || path == path.root_path() ? path : path.parent_path();
    };
    const auto home = variable("HOME");
    std::vector<fs::path> folders{dataFolder};
    if (auto config = variable("XDG_CONFIG_HOME"))
        folders.push_back(*config / "Haldimere");
    else if (home)
        folders.push_back(*home / ".config" / "Haldimere");
    if (auto cache = variable("XDG_CACHE_HOME"))
        folders.push_back(*cache / "Haldimere");
    else if (home)
        folders.push_back(*home / ".cache" / "Haldimere");
    // A temporary folder that holds the home folder (TMPDIR=$HOME, or a home under /tmp) would
    // open all of it, start-up files included; it is left out, and temporary files fail instead.
    const fs::path temporary = variable("TMPDIR").value_or("/tmp");
    auto encloses = [](const fs::path& outer, const fs::path& inner) {
        auto [end, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
        return end == outer.end() || (std::next(end) == outer.end() && end->empty());
    };
    if (!home || !encloses(temporary, *home)) folders.push_back(temporary);
    return folders;
}

void Sandbox::apply(const std::vector<std::filesystem::path>& writable) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
    installSocketFilter();
    closeInheritedNetworkDescriptors();
    if (const int abi = landlock::version(); abi > 0) restrictWithLandlock(abi, writable);
}

SandboxState Sandbox::inForce() {
    SandboxState state;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("NoNewPrivs:"))
            state.noNewPrivileges = std::stoi(line.substr(11)) == 1;
        else if (line.starts_with("Seccomp:"))
            state.seccompFilter = std::stoi(line.substr(8)) == 2;
    }
    state.landlockABI = landlock::version();
    state.landlockNetwork = landlockNetworkApplied;
    state.landlockFiles = landlockFilesApplied;
    state.landlockScopes = landlockScopesApplied;
    return state;
}

} // namespace haldimere

// Sandbox: no_new_privs, a seccomp socket filter, closing the network descriptors opened before
// it, and a Landlock network ruleset, applied in that order (Landlock and unprivileged seccomp
// both need no_new_privs first).
#include "HaldimereCore/platform/Sandbox.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Landlock's network access rights arrived in ABI 4; older headers lack them.
constexpr int landlockNetworkABI = 4;
constexpr std::uint64_t landlockAccessNetBindTCP = 1ULL << 0;
constexpr std::uint64_t landlockAccessNetConnectTCP = 1ULL << 1;
constexpr unsigned landlockCreateRulesetVersion = 1U << 0;

struct LandlockRulesetAttr {
    std::uint64_t handledAccessFS;
    std::uint64_t handledAccessNet;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

std::atomic<bool> landlockNetworkApplied{false};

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

int landlockABI() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, landlockCreateRulesetVersion);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

void denyTCP() {
    LandlockRulesetAttr attr{0, landlockAccessNetBindTCP | landlockAccessNetConnectTCP};
    long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U);
    if (fd < 0) fail("landlock_create_ruleset");
    // A ruleset with no rules: every TCP bind and connect is denied.
    long restricted = ::syscall(SYS_landlock_restrict_self, fd, 0U);
    int savedErrno = errno;
    ::close(static_cast<int>(fd));
    errno = savedErrno;
    if (restricted != 0) fail("landlock_restrict_self");
    landlockNetworkApplied = true;
}

} // namespace

void Sandbox::apply() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
    installSocketFilter();
    closeInheritedNetworkDescriptors();
    if (landlockABI() >= landlockNetworkABI) denyTCP();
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
    state.landlockABI = landlockABI();
    state.landlockNetwork = landlockNetworkApplied;
    return state;
}

} // namespace haldimere

// Landlock filesystem rules: the write-type rights are handled (so denied everywhere), then
// granted again beneath the models folder. Reading and executing are not handled at all.
#include "HaldimereModels/app/FolderSandbox.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace haldimere::downloader::FolderSandbox {
namespace {

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

// Rights of the kernel's Landlock interface (written out so that older headers do not matter).
constexpr std::uint64_t writeFile = 1ULL << 1;
constexpr std::uint64_t removeDir = 1ULL << 4;
constexpr std::uint64_t removeFile = 1ULL << 5;
constexpr std::uint64_t makeChar = 1ULL << 6;
constexpr std::uint64_t makeDir = 1ULL << 7;
constexpr std::uint64_t makeReg = 1ULL << 8;
constexpr std::uint64_t makeSock = 1ULL << 9;
constexpr std::uint64_t makeFifo = 1ULL << 10;
constexpr std::uint64_t makeBlock = 1ULL << 11;
constexpr std::uint64_t makeSym = 1ULL << 12;
constexpr std::uint64_t refer = 1ULL << 13;    // version 2
constexpr std::uint64_t truncate = 1ULL << 14; // version 3
constexpr unsigned createRulesetVersion = 1U << 0;
constexpr int rulePathBeneath = 1;

struct RulesetAttr {
    std::uint64_t handledAccessFS;
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
};

[[noreturn]] void fail(const char* step) {
    throw FolderSandboxError(std::string("Haldimere Models could not restrict where it writes (") +
                             step + ": " + std::strerror(errno) + ").");
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

void allow(int ruleset, const char* path, std::uint64_t rights) {
    Descriptor beneath{::open(path, O_PATH | O_CLOEXEC)};
    if (beneath.fd < 0) fail("open");
    PathBeneathAttr rule{rights, beneath.fd};
    if (::syscall(SYS_landlock_add_rule, ruleset, rulePathBeneath, &rule, 0U) != 0)
        fail("landlock_add_rule");
}

} // namespace

int landlockVersion() {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
    return version > 0 ? static_cast<int>(version) : 0;
}

Outcome apply(const std::optional<std::filesystem::path>& writable) {
    const int version = landlockVersion();
    if (version == 0) return Outcome::unavailable;
    std::uint64_t handled = writeFile | removeDir | removeFile | makeChar | makeDir | makeReg |
                            makeSock | makeFifo | makeBlock | makeSym;
    if (version >= 2) handled |= refer;
    if (version >= 3) handled |= truncate;

    RulesetAttr attr{handled};
    Descriptor ruleset{
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U))};
    if (ruleset.fd < 0) fail("landlock_create_ruleset");
    if (writable) allow(ruleset.fd, writable->c_str(), handled);
    // Libraries write to /dev/null now and then; it holds nothing.
    if (::access("/dev/null", F_OK) == 0)
        allow(ruleset.fd, "/dev/null", writeFile | (version >= 3 ? truncate : 0));

    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
    if (::syscall(SYS_landlock_restrict_self, ruleset.fd, 0U) != 0) fail("landlock_restrict_self");
    return Outcome::applied;
}

} // namespace haldimere::downloader::FolderSandbox

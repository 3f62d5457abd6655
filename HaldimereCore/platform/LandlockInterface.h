// The kernel's Landlock interface as both programs' sandboxes use it, written out here so that
// the C library's and the kernel's headers on the build machine (older ones lack the newer
// rights) do not matter. Each right or scope arrived with a version of the interface.
#pragma once

#include <cstdint>

#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace haldimere::landlock {

// File-system rights (version 1 unless noted).
constexpr std::uint64_t execute = 1ULL << 0;
constexpr std::uint64_t writeFile = 1ULL << 1;
constexpr std::uint64_t readFile = 1ULL << 2;
constexpr std::uint64_t readDir = 1ULL << 3;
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
// The only rights a rule may grant on a single file rather than a folder.
constexpr std::uint64_t fileRights = execute | writeFile | readFile | truncate;

// Network rights (version 4).
constexpr std::uint64_t bindTCP = 1ULL << 0;
constexpr std::uint64_t connectTCP = 1ULL << 1;

// Scopes (version 6).
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t scopeSignal = 1ULL << 1;

constexpr unsigned createRulesetVersion = 1U << 0;
constexpr int rulePathBeneath = 1;

// The kernel takes a shorter attribute from an older caller, and a longer one whose extra fields
// are zero, so one layout serves every version; pass the size that the version knows.
struct RulesetAttr {
    std::uint64_t handledAccessFS = 0;
    std::uint64_t handledAccessNet = 0; // version 4
    std::uint64_t scoped = 0;           // version 6
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
};

// Every right that changes the file system, as far as `version` knows them.
constexpr std::uint64_t writingRights(int version) {
    std::uint64_t rights = writeFile | removeDir | removeFile | makeChar | makeDir | makeReg |
                           makeSock | makeFifo | makeBlock | makeSym;
    if (version >= 2) rights |= refer;
    if (version >= 3) rights |= truncate;
    return rights;
}

// The kernel's Landlock version, 0 when it has none (or it is switched off).
inline int version() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

} // namespace haldimere::landlock

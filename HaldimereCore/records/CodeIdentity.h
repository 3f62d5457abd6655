// CodeIdentity: what the running desktop program can say about itself — signed or not, team,
// code hash, sandbox and network permission — as a pure rule over raw facts plus a Linux adapter.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldimere {

// Entitlement values keep their property-list shape: Booleans stay apart from strings, lists
// and maps, which the rule depends on ("true" as a string is not true).
using Entitlements = std::map<std::string, nlohmann::json>;

struct CodeIdentity {
    // "signed" is a C++ keyword, hence the prefix; true exactly when a code hash was read.
    bool isSigned = false;
    std::optional<std::string> teamID;
    std::optional<std::string> cdhash;
    bool sandboxed = false;
    bool networkEntitlement = false;
    std::vector<std::string> entitlementKeys;

    bool operator==(const CodeIdentity&) const = default;

    // Turns raw signing facts into the identity; never fails and touches nothing else.
    static CodeIdentity identity(const std::optional<std::string>& teamID,
                                 const std::optional<std::string>& cdhash,
                                 const Entitlements& entitlements);

    // The running program's identity. Linux has no code signing, so team and hash are absent;
    // the two entitlements are read back from the kernel rather than from our own intentions.
    static CodeIdentity current();

    // The command with which a user checks the sandbox without trusting the program.
    static constexpr const char* verifyCommand =
        "grep -E 'NoNewPrivs|Seccomp' /proc/$(pidof -s haldimere)/status";

    static constexpr const char* sandboxKey = "com.apple.security.app-sandbox";
    static constexpr const char* networkClientKey = "com.apple.security.network.client";
};

} // namespace haldimere

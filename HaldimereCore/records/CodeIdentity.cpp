// CodeIdentity: the identity rule and its Linux adapter, which asks the kernel what is in force.
#include "HaldimereCore/records/CodeIdentity.h"

#include "HaldimereCore/platform/Sandbox.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

namespace haldimere {

namespace {

constexpr std::string_view networkPrefix = "com.apple.security.network.";

bool holdsTrue(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

// The network permission holds unless the kernel refuses an IPv4 socket outright.
bool networkSocketAllowed() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno != EPERM && errno != EACCES;
}

} // namespace

CodeIdentity CodeIdentity::identity(const std::optional<std::string>& teamID,
                                    const std::optional<std::string>& cdhash,
                                    const Entitlements& entitlements) {
    CodeIdentity result;
    // std::map keeps its keys in byte order, which for UTF-8 is code-point order.
    for (const auto& [key, value] : entitlements)
        result.entitlementKeys.push_back(key);

    auto sandbox = entitlements.find(sandboxKey);
    result.sandboxed = sandbox != entitlements.end() && holdsTrue(sandbox->second);

    result.networkEntitlement =
        std::any_of(entitlements.begin(), entitlements.end(), [](const auto& entry) {
            return entry.first.starts_with(networkPrefix) && holdsTrue(entry.second);
        });

    result.isSigned = cdhash.has_value();
    result.teamID = teamID;
    result.cdhash = cdhash;
    return result;
}

CodeIdentity CodeIdentity::current() {
    // Only permissions actually in force are listed, each holding true.
    Entitlements entitlements;
    SandboxState state = Sandbox::inForce();
    if (state.noNewPrivileges && state.seccompFilter) entitlements[sandboxKey] = true;
    if (networkSocketAllowed()) entitlements[networkClientKey] = true;
    return identity(std::nullopt, std::nullopt, entitlements);
}

} // namespace haldimere

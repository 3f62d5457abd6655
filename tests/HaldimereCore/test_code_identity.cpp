// The identity rule over raw signing facts, and the facts the running process reads back from
// the kernel before and after it locks itself in.
#include "ForkedChild.h"
#include "HaldimereCore/platform/Sandbox.h"
#include "HaldimereCore/records/CodeIdentity.h"

#include <gtest/gtest.h>

using haldimere::CodeIdentity;
using haldimere::Entitlements;
using nlohmann::json;

namespace {

// Fixed inputs that the rule tests expect identity to hand back unchanged.
const std::string team = "K4TQ8WRZ3N";
const std::string hash40 = "00112233445566778899aabbccddeeff00112233";

// The entitlements the rule sees for the program as built: the sandbox key set to true and no key
// under the network prefix.
Entitlements asBuilt() {
    return {
        {"com.apple.security.files.user-selected.read-write", true},
        {"com.apple.security.app-sandbox", true},
        {"com.apple.security.files.bookmarks.app-scope", true},
        {"com.apple.security.application-groups", json::array({"K4TQ8WRZ3N.haldimere"})},
    };
}

// base is taken by value, so each call returns a changed copy and leaves the caller's map as it
// was; an existing key is overwritten.
Entitlements with(Entitlements base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}

} // namespace

// identity copies the team and hash, reads the sandboxed and network flags from the entitlements,
// and lists the keys in sorted order.
TEST(CodeIdentityRule, ProgramAsBuiltIsSignedSandboxedWithoutNetwork) {
    CodeIdentity identity = CodeIdentity::identity(team, hash40, asBuilt());
    EXPECT_TRUE(identity.isSigned);
    EXPECT_EQ(identity.teamID, team);
    EXPECT_EQ(identity.cdhash, hash40);
    EXPECT_TRUE(identity.sandboxed);
    EXPECT_FALSE(identity.networkEntitlement);
    // The hyphen sorts before the letter l.
    EXPECT_EQ(identity.entitlementKeys,
              (std::vector<std::string>{"com.apple.security.app-sandbox",
                                        "com.apple.security.application-groups",
                                        "com.apple.security.files.bookmarks.app-scope",
                                        "com.apple.security.files.user-selected.read-write"}));
}

// Network needs a key that begins with the exact, case-sensitive com.apple.security.network.
// prefix, dot included, holding a JSON boolean true; a string, a number or an array holding true
// does not count.
TEST(CodeIdentityRule, OnlyABooleanTrueUnderTheDottedPrefixGrantsNetwork) {
    struct Case {
        const char* key;
        json value;
        bool network;
    };
    const Case cases[] = {
        {"com.apple.security.network.client", true, true},
        {"com.apple.security.network.server", true, true},
        {"com.apple.security.network.client", false, false},
        {"com.apple.security.network.client", "true", false},
        {"com.apple.security.network.client", 1, false},
        {"com.apple.security.network.client", json::array({true}), false},
        {"com.apple.security.networkclient", true, false},
        {"com.apple.security.network", true, false},
        {"COM.APPLE.SECURITY.NETWORK.CLIENT", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        CodeIdentity identity =
            CodeIdentity::identity(team, hash40, with(asBuilt(), c.key, c.value));
        EXPECT_EQ(identity.networkEntitlement, c.network);
    }
    // A false network key sorted first does not hide a true one after it.
    Entitlements both = with(with({}, "com.apple.security.network.client", false),
                             "com.apple.security.network.server", true);
    EXPECT_TRUE(CodeIdentity::identity(team, hash40, both).networkEntitlement);
}

// Sandboxed likewise needs the JSON boolean true under the sandbox key; a missing key, a string, a
// number or an object all give false.
TEST(CodeIdentityRule, SandboxNeedsTheBooleanTrue) {
    const std::pair<json, bool> cases[] = {
        {true, true}, {false, false}, {"true", false}, {1, false}, {json::object(), false},
    };
    for (const auto& [value, sandboxed] : cases) {
        SCOPED_TRACE(value.dump());
        Entitlements entitlements = with({}, "com.apple.security.app-sandbox", value);
        EXPECT_EQ(CodeIdentity::identity(team, hash40, entitlements).sandboxed, sandboxed);
    }
    Entitlements absent = asBuilt();
    absent.erase("com.apple.security.app-sandbox");
    EXPECT_FALSE(CodeIdentity::identity(team, hash40, absent).sandboxed);
}

// isSigned depends only on whether a code hash was given, even an empty one. The team ID is copied
// as is, and empty entitlements give no keys and neither flag.
TEST(CodeIdentityRule, SignedFollowsTheCodeHashAlone) {
    struct Case {
        std::optional<std::string> teamID, cdhash;
        bool isSigned;
    };
    const Case cases[] = {
        {team, hash40, true},        {std::nullopt, hash40, true},
        {team, std::nullopt, false}, {std::nullopt, std::nullopt, false},
        {std::nullopt, "", true}, // an empty hash still counts as read
    };
    for (const Case& c : cases) {
        CodeIdentity identity = CodeIdentity::identity(c.teamID, c.cdhash, {});
        EXPECT_EQ(identity.isSigned, c.isSigned);
        EXPECT_EQ(identity.teamID, c.teamID);
        EXPECT_EQ(identity.cdhash, c.cdhash);
        EXPECT_TRUE(identity.entitlementKeys.empty());
        EXPECT_FALSE(identity.sandboxed);
        EXPECT_FALSE(identity.networkEntitlement);
    }
}

// Keys sort by code point, so capitals come before lower case and the multibyte key comes after z.
TEST(CodeIdentityRule, KeysSortByCodePoint) {
    Entitlements entitlements{
        {"b", true}, {"a", true}, {"B", true}, {"\xc3\xa9", true}, {"z", true}};
    EXPECT_EQ(CodeIdentity::identity(std::nullopt, std::nullopt, entitlements).entitlementKeys,
              (std::vector<std::string>{"B", "a", "b", "z", "\xc3\xa9"}));
}

// current reads the running process. In the test runner no team or hash is found, and sandboxed is
// true only when Sandbox::inForce reports both no-new-privileges and a seccomp filter, while the
// network flag stays on.
TEST(CodeIdentityCurrent, UnsignedAndReadFromTheKernel) {
    CodeIdentity identity = CodeIdentity::current();
    EXPECT_FALSE(identity.isSigned);
    EXPECT_FALSE(identity.teamID);
    EXPECT_FALSE(identity.cdhash);
    auto state = haldimere::Sandbox::inForce();
    EXPECT_EQ(identity.sandboxed, state.noNewPrivileges && state.seccompFilter);
    EXPECT_TRUE(identity.networkEntitlement); // the test process itself is never locked in
}

// Sandbox::apply locks in whatever process calls it, so it runs inside runInChild and the lambda's
// string carries the result out. Once the sandbox is applied, current reports sandboxed, no
// network, and the sandbox key as the only entitlement.
TEST(CodeIdentityCurrent, SandboxedProcessReportsNoNetwork) {
    auto child = haldimere::testing::runInChild([] {
        haldimere::Sandbox::apply();
        CodeIdentity identity = CodeIdentity::current();
        std::string report = identity.sandboxed ? "sandboxed" : "open";
        report += identity.networkEntitlement ? " network" : " offline";
        for (const auto& key : identity.entitlementKeys)
            report += " " + key;
        return report;
    });
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.report, "sandboxed offline com.apple.security.app-sandbox");
}

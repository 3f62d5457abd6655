// The connection probe against loopback endpoints only: one that accepts, one that refuses, one
// that never answers, and the same targets from a process locked out of the network.
#include "ForkedChild.h"
#include "HaldimereCore/platform/ProveIt.h"
#include "HaldimereCore/platform/Sandbox.h"
#include "Loopback.h"

#include <cerrno>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

using haldimere::ConnectionAttempt;
using haldimere::ProveIt::Target;
using haldimere::testing::LoopbackKind;
using haldimere::testing::LoopbackPort;
using Outcome = ConnectionAttempt::Outcome;

namespace {

// Every target here dials IPv4 loopback. The name is also the label that the attempt's sentence
// quotes, which is why the sandboxed report reads "connecting to accepting".
Target loopbackTarget(const std::string& name, std::uint16_t port) {
    return {name, "127.0.0.1", port};
}

// Gives one newline-ended line per attempt, in the order the attempts came back. The sandboxed
// child returns this text as its report.
std::string describe(const std::vector<ConnectionAttempt>& attempts) {
    std::string text;
    for (const auto& attempt : attempts)
        text += attempt.plain() + "\n";
    return text;
}

} // namespace

TEST(ConnectionProbe, SentencesByOutcome) {
    const std::string label = "127.0.0.1:9 (test)";
    // EPERM and EACCES expect the same blocked sentence. A refused connection expects the failure
    // sentence with strerror's own wording, so the expectation holds whatever text the C library
    // gives for ECONNREFUSED.
    const std::pair<Outcome, std::string> cases[] = {
        {Outcome::blockedBySystem(EPERM), "Linux blocked this app from connecting to 127.0.0.1:9 "
                                          "(test). It has no network permission."},
        {Outcome::blockedBySystem(EACCES), "Linux blocked this app from connecting to 127.0.0.1:9 "
                                           "(test). It has no network permission."},
        {Outcome::failed(ECONNREFUSED),
         "Couldn't connect to 127.0.0.1:9 (test) (" + std::string(std::strerror(ECONNREFUSED)) +
             "). That's a network failure, not the system blocking the app."},
        {Outcome::timedOut(), "No answer from 127.0.0.1:9 (test)."},
        {Outcome::connected(), "Connected to 127.0.0.1:9 (test). This build has network access."},
    };
    for (const auto& [outcome, sentence] : cases)
        EXPECT_EQ((ConnectionAttempt{label, outcome}.plain()), sentence);
}

TEST(ConnectionProbe, OutcomesCompareByCaseAndErrorNumber) {
    EXPECT_EQ(Outcome::blockedBySystem(EPERM), Outcome::blockedBySystem(EPERM));
    EXPECT_NE(Outcome::blockedBySystem(EPERM), Outcome::blockedBySystem(EACCES));
    // The error number is the same but the case differs, so equality must compare the case too.
    // Otherwise a plain failure with EPERM would pass for a system block.
    EXPECT_NE(Outcome::blockedBySystem(EPERM), Outcome::failed(EPERM));
    EXPECT_NE(Outcome::connected(), Outcome::timedOut());
}

TEST(ConnectionProbe, DefaultTargetsAreTwoPublicServersOnHttpsAndDns) {
    const auto& targets = haldimere::ProveIt::targets();
    ASSERT_EQ(targets.size(), 2u);
    const std::uint16_t ports[] = {443, 53};
    // Group 1 captures the dotted address and group 3 the port. Each label must therefore start
    // with exactly the address and port its target dials, HTTPS first and then DNS.
    const std::regex label(R"((\d{1,3}(\.\d{1,3}){3}):(\d+) \(.+\))");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(targets[i].name, parts, label)) << targets[i].name;
        EXPECT_EQ(parts[1], targets[i].ip);
        EXPECT_EQ(parts[3], std::to_string(ports[i]));
        EXPECT_EQ(targets[i].port, ports[i]);
    }
    EXPECT_NE(targets[0].name, targets[1].name); // the label is the row identity
}

TEST(ConnectionProbe, EachTargetGetsItsOutcomeInOrder) {
    LoopbackPort accepting(LoopbackKind::accepting);
    LoopbackPort refusing(LoopbackKind::refusing);
    LoopbackPort silent(LoopbackKind::silent);
    // The targets are not in the order the listeners were made, and the expected list follows the
    // targets, so results are checked by position. The last address has an octet above 255; it
    // must come back as an EINVAL failure in its own slot, not be skipped.
    const std::vector<Target> targets{
        loopbackTarget("silent", silent.port()),
        loopbackTarget("refusing", refusing.port()),
        loopbackTarget("accepting", accepting.port()),
        {"unreadable address", "127.0.0.256", accepting.port()},
    };
    const std::vector<ConnectionAttempt> expected{
        {"silent", Outcome::timedOut()},
        {"refusing", Outcome::failed(ECONNREFUSED)},
        {"accepting", Outcome::connected()},
        {"unreadable address", Outcome::failed(EINVAL)},
    };
    // Long enough for a loopback handshake on a loaded machine; only the silent port waits it out.
    EXPECT_EQ(haldimere::ProveIt::run(2.0, targets), expected);
}

TEST(ConnectionProbe, ZeroOrNegativeTimeoutStillEnds) {
    LoopbackPort silent(LoopbackKind::silent);
    // Neither zero nor a negative timeout may hang or be rejected. Each must still give exactly
    // one attempt, timed out, for the port that never answers.
    for (double timeout : {0.0, -1.0}) {
        auto attempts = haldimere::ProveIt::run(timeout, {loopbackTarget("silent", silent.port())});
        ASSERT_EQ(attempts.size(), 1u);
        EXPECT_EQ(attempts[0].outcome, Outcome::timedOut());
    }
}

TEST(ConnectionProbe, SandboxedProcessIsBlockedBySystem) {
    LoopbackPort accepting(LoopbackKind::accepting);
    LoopbackPort refusing(LoopbackKind::refusing);
    const std::vector<Target> targets{loopbackTarget("accepting", accepting.port()),
                                      loopbackTarget("refusing", refusing.port())};
    auto child = haldimere::testing::runInChild([&] {
        // The sandbox is applied inside the callback handed to runInChild, after both listeners
        // were opened outside it.
        haldimere::Sandbox::apply();
        auto attempts = haldimere::ProveIt::run(2.0, targets);
        // Any other outcome, a refusal or a connection included, starts the report with "not
        // blocked:". The comparison below then fails and shows every attempt.
        for (const auto& attempt : attempts)
            if (attempt.outcome != Outcome::blockedBySystem(EPERM))
                return "not blocked:\n" + describe(attempts);
        return describe(attempts);
    });
    // The exit status and the exact two-line report together require both attempts to end as EPERM
    // blocks: the one at a listener that accepts and the one at a listener that refuses.
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(
        child.report,
        "Linux blocked this app from connecting to accepting. It has no network permission.\n"
        "Linux blocked this app from connecting to refusing. It has no network permission.\n");
}

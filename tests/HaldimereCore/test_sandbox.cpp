// The network lock, always applied in forked children: the test process itself stays open.
#include "ForkedChild.h"
#include "HaldimereCore/platform/Sandbox.h"
#include "Loopback.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using haldimere::Sandbox::apply;
using haldimere::Sandbox::inForce;
using haldimere::testing::LoopbackKind;
using haldimere::testing::LoopbackPort;
using haldimere::testing::runInChild;

namespace {

// "ok" when socket() succeeds, else "errno" and the error number.
std::string trySocket(int family, int type) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::close(fd);
        return "ok";
    }
    return "errno " + std::to_string(errno);
}

std::string result(int rc) {
    return rc == 0 ? "ok" : "errno " + std::to_string(errno);
}

const std::string eperm = "errno " + std::to_string(EPERM);
const std::string eacces = "errno " + std::to_string(EACCES);

} // namespace

TEST(Sandbox, ReportsWhatIsInForce) {
    const int abi = inForce().landlockABI;
    auto child = runInChild([] {
        apply();
        auto state = inForce();
        return std::to_string(state.noNewPrivileges) + std::to_string(state.seccompFilter) +
               std::to_string(state.landlockNetwork);
    });
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.report, std::string("11") + (abi >= 4 ? "1" : "0"));
    EXPECT_FALSE(inForce().landlockNetwork); // nothing leaked into the test process
}

TEST(Sandbox, OnlyUnixSocketsCanBeMade) {
    struct Case {
        int family, type;
        bool allowed;
    };
    const Case cases[] = {
        {AF_UNIX, SOCK_STREAM, true},   {AF_UNIX, SOCK_DGRAM, true},
        {AF_INET, SOCK_STREAM, false},  {AF_INET, SOCK_DGRAM, false},
        {AF_INET, SOCK_RAW, false},     {AF_INET6, SOCK_STREAM, false},
        {AF_INET6, SOCK_DGRAM, false},  {AF_NETLINK, SOCK_RAW, false},
        {AF_PACKET, SOCK_DGRAM, false}, {AF_UNIX | 0x10000, SOCK_STREAM, false},
    };
    auto child = runInChild([&] {
        apply();
        std::string report;
        for (const Case& c : cases)
            report += trySocket(c.family, c.type) + ";";
        return report;
    });
    std::string expected;
    for (const Case& c : cases)
        expected += (c.allowed ? "ok" : eperm) + ";";
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.report, expected);
}

TEST(Sandbox, InheritedByChildren) {
    auto child = runInChild([] {
        apply();
        auto grandchild = runInChild([] { return trySocket(AF_INET, SOCK_STREAM); });
        return grandchild.report;
    });
    EXPECT_EQ(child.report, eperm);
}

TEST(Sandbox, SocketsMadeBeforehandCannotConnectOrBind) {
    if (inForce().landlockABI < 4) GTEST_SKIP() << "this kernel has no Landlock network rules";
    LoopbackPort accepting(LoopbackKind::accepting);
    auto child = runInChild([port = accepting.port()] {
        int connecting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int binding = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        apply();
        sockaddr_in target = haldimere::testing::loopbackAddress(port);
        sockaddr_in any = haldimere::testing::loopbackAddress(0);
        std::string report =
            result(::connect(connecting, reinterpret_cast<sockaddr*>(&target), sizeof target)) +
            ";" + result(::bind(binding, reinterpret_cast<sockaddr*>(&any), sizeof any));
        ::close(connecting);
        ::close(binding);
        return report;
    });
    EXPECT_EQ(child.report, eacces + ";" + eacces);
}

TEST(Sandbox, AsynchronousIOCannotBypassTheFilter) {
    auto child = runInChild([] {
        apply();
        char params[120] = {}; // struct io_uring_params; its contents do not matter here
        return result(static_cast<int>(::syscall(SYS_io_uring_setup, 1, params)));
    });
    EXPECT_EQ(child.report, eperm);
}

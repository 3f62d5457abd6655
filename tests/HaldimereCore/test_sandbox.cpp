// The network lock, always applied in forked children: the test process itself stays open.
#include "ForkedChild.h"
#include "HaldimereCore/platform/Sandbox.h"
#include "Loopback.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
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

namespace {

// Makes two TCP sockets in a process outside the sandbox and queues them on `channel`, so that
// they arrive after the receiver has locked itself in (descriptors open before that are closed).
void handOverTcpSockets(int channel) {
    const pid_t helper = ::fork();
    if (helper == 0) {
        int sockets[2] = {::socket(AF_INET, SOCK_STREAM, 0), ::socket(AF_INET, SOCK_STREAM, 0)};
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof sockets)] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof sockets);
        std::memcpy(CMSG_DATA(header), sockets, sizeof sockets);
        ::_exit(::sendmsg(channel, &message, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(helper, &status, 0);
}

// The two descriptors queued by handOverTcpSockets.
std::pair<int, int> receiveTcpSockets(int channel) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int sockets[2] = {-1, -1};
    if (::recvmsg(channel, &message, 0) == 1 && CMSG_FIRSTHDR(&message))
        std::memcpy(sockets, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof sockets);
    return {sockets[0], sockets[1]};
}

} // namespace

TEST(Sandbox, SocketsHandedOverAfterwardsCannotConnectOrBind) {
    if (inForce().landlockABI < 4) GTEST_SKIP() << "this kernel has no Landlock network rules";
    LoopbackPort accepting(LoopbackKind::accepting);
    auto child = runInChild([port = accepting.port()] {
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel) != 0)
            return std::string("setup failed");
        handOverTcpSockets(channel[1]);
        apply();
        const auto [connecting, binding] = receiveTcpSockets(channel[0]);
        if (connecting < 0 || binding < 0) return std::string("nothing handed over");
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

TEST(Sandbox, NetworkDescriptorsOpenedBeforehandAreClosed) {
    // A loopback UDP receiver and TCP listener that the child reached before locking itself in.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in udpAddress = haldimere::testing::loopbackAddress(0);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&udpAddress), sizeof udpAddress), 0);
    socklen_t length = sizeof udpAddress;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&udpAddress), &length);
    LoopbackPort listening(LoopbackKind::accepting);

    auto child = runInChild([&, port = listening.port()] {
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = haldimere::testing::loopbackAddress(port);
        if (::connect(tcp, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
            return std::string("setup: connect");
        int local[2];
        int pipeEnds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, local) != 0 || ::pipe(pipeEnds) != 0)
            return std::string("setup: local ends");
        char params[120] = {}; // struct io_uring_params
        const int ring = static_cast<int>(::syscall(SYS_io_uring_setup, 1, params));
        apply();
        const char datagram[] = "sent after the lock";
        std::string report =
            "udp " +
            result(::sendto(udp, datagram, sizeof datagram, 0,
                            reinterpret_cast<const sockaddr*>(&udpAddress), sizeof udpAddress) < 0
                       ? -1
                       : 0) +
            "; tcp " + result(::send(tcp, "x", 1, MSG_NOSIGNAL) < 0 ? -1 : 0) + "; unix " +
            result(::send(local[0], "x", 1, MSG_NOSIGNAL) < 0 ? -1 : 0) + "; pipe " +
            result(::write(pipeEnds[1], "x", 1) < 0 ? -1 : 0);
        if (ring >= 0) report += "; io_uring " + result(::fcntl(ring, F_GETFD) < 0 ? -1 : 0);
        return report;
    });
    const std::string ebadf = "errno " + std::to_string(EBADF);
    EXPECT_EQ(child.exitStatus, 0);
    // io_uring may be switched off on this kernel; when the child had one, it must be gone.
    const std::string expected = "udp " + ebadf + "; tcp " + ebadf + "; unix ok; pipe ok";
    EXPECT_TRUE(child.report == expected || child.report == expected + "; io_uring " + ebadf)
        << child.report;
    char received[64];
    EXPECT_LT(::recv(receiver, received, sizeof received, MSG_DONTWAIT), 0);
    ::close(receiver);
}

TEST(Sandbox, StandardStreamsThatAreSocketsAreSilenced) {
    // A program started with its output on a network socket keeps the descriptor number, but
    // it leads nowhere: /dev/null takes its place.
    LoopbackPort listening(LoopbackKind::accepting);
    auto child = runInChild([port = listening.port()] {
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = haldimere::testing::loopbackAddress(port);
        if (::connect(tcp, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
            ::dup2(tcp, STDIN_FILENO) < 0)
            return std::string("setup failed");
        ::close(tcp);
        apply();
        char link[64] = {};
        ::readlink("/proc/self/fd/0", link, sizeof link - 1);
        return std::string(link);
    });
    EXPECT_EQ(child.report, "/dev/null");
}

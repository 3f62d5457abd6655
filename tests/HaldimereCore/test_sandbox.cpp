// The network lock, always applied in forked children: the test process itself stays open.
#include "ForkedChild.h"
#include "HaldimereCore/platform/Sandbox.h"
#include "Loopback.h"
#include "ScratchFolder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using haldimere::Sandbox::apply;
using haldimere::Sandbox::inForce;
using haldimere::testing::LoopbackKind;
using haldimere::testing::LoopbackPort;
using haldimere::testing::runInChild;
using haldimere::testing::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// "ok" when socket() succeeds, else "errno" and the error number.
std::string trySocket(int family, int type) {
    // SOCK_CLOEXEC is or-ed into the type so the test socket is not inherited across exec. On
    // failure, errno is read before any other call can change it.
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::close(fd);
        return "ok";
    }
    return "errno " + std::to_string(errno);
}

// Reports "ok" for a zero return and otherwise the errno of the call just made, so it must wrap
// that call directly. Callers whose call returns a count first map it to 0 or -1.
std::string result(int rc) {
    return rc == 0 ? "ok" : "errno " + std::to_string(errno);
}

// These strings are what the tests expect: EPERM for refused system calls such as socket, and
// EACCES for refused connect and bind on an existing socket.
const std::string eperm = "errno " + std::to_string(EPERM);
const std::string eacces = "errno " + std::to_string(EACCES);

} // namespace

// The Landlock ABI is read in the parent before forking, because network rules need ABI 4. The
// child's report is three digits: no-new-privileges, seccomp filter, Landlock network. On an ABI 3
// kernel the expected report is "110".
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
    // This runs in the parent after the child has exited, so apply took effect only inside the
    // fork.
    EXPECT_FALSE(inForce().landlockNetwork); // nothing leaked into the test process
}

// Only AF_UNIX sockets may be made. Every other family fails with EPERM, and so does AF_UNIX with
// the extra bit 0x10000 set in the family argument. A value that matches AF_UNIX only in its low
// bits is refused.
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
    // cases is captured by reference; the forked child reads its own copy of the parent's memory.
    auto child = runInChild([&] {
        apply();
        std::string report;
        for (const Case& c : cases)
            report += trySocket(c.family, c.type) + ";";
        return report;
    });
    // The expected report is built in the parent from the same table, so the child's ';'-separated
    // results must match case by case.
    std::string expected;
    for (const Case& c : cases)
        expected += (c.allowed ? "ok" : eperm) + ";";
    EXPECT_EQ(child.exitStatus, 0);
    EXPECT_EQ(child.report, expected);
}

// Only the child applies the sandbox; the grandchild it forks never calls apply. Yet the
// grandchild's IPv4 socket still fails with EPERM, so the lock carries into processes forked
// later.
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
    // The helper is forked here and never calls apply, so it can still make AF_INET sockets. It
    // sends both descriptors as SCM_RIGHTS ancillary data alongside one data byte. Its exit code
    // is 0 only when sendmsg reports that byte as sent.
    const pid_t helper = ::fork();
    if (helper == 0) {
        int sockets[2] = {::socket(AF_INET, SOCK_STREAM, 0), ::socket(AF_INET, SOCK_STREAM, 0)};
        char byte = 0;
        iovec data{&byte, 1};
        // alignas(cmsghdr) keeps the buffer aligned for the CMSG macros. CMSG_SPACE sizes it for
        // two ints plus header and padding.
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
    // Waiting for the helper means the message is queued before the caller goes on to apply.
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
    // Both descriptors stay -1 unless recvmsg returns the one byte and a control message arrived.
    // The caller reports that as "nothing handed over".
    if (::recvmsg(channel, &message, 0) == 1 && CMSG_FIRSTHDR(&message))
        std::memcpy(sockets, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof sockets);
    return {sockets[0], sockets[1]};
}

} // namespace

// Landlock's TCP rules act at connect and bind, not at socket creation. So sockets made outside
// and received after apply must still fail there, which needs ABI 4.
TEST(Sandbox, SocketsHandedOverAfterwardsCannotConnectOrBind) {
    if (inForce().landlockABI < 4) GTEST_SKIP() << "this kernel has no Landlock network rules";
    LoopbackPort accepting(LoopbackKind::accepting);
    auto child = runInChild([port = accepting.port()] {
        int channel[2];
        // The channel is an AF_UNIX pair, which apply leaves open, so the sockets can still arrive
        // after the lock.
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel) != 0)
            return std::string("setup failed");
        handOverTcpSockets(channel[1]);
        apply();
        const auto [connecting, binding] = receiveTcpSockets(channel[0]);
        if (connecting < 0 || binding < 0) return std::string("nothing handed over");
        sockaddr_in target = haldimere::testing::loopbackAddress(port);
        // Port 0 lets bind take any free loopback port, so a refusal can only come from the
        // sandbox, not from a port already in use.
        sockaddr_in any = haldimere::testing::loopbackAddress(0);
        std::string report =
            result(::connect(connecting, reinterpret_cast<sockaddr*>(&target), sizeof target)) +
            ";" + result(::bind(binding, reinterpret_cast<sockaddr*>(&any), sizeof any));
        ::close(connecting);
        ::close(binding);
        return report;
    });
    // Both the connect and the bind must fail with EACCES.
    EXPECT_EQ(child.report, eacces + ";" + eacces);
}

// io_uring can carry out socket operations without the system calls the filter inspects, so the
// setup call itself must be refused with EPERM.
TEST(Sandbox, AsynchronousIOCannotBypassTheFilter) {
    auto child = runInChild([] {
        apply();
        char params[120] = {}; // struct io_uring_params; its contents do not matter here
        return result(static_cast<int>(::syscall(SYS_io_uring_setup, 1, params)));
    });
    EXPECT_EQ(child.report, eperm);
}

// The UDP receiver lives in the parent, outside the sandbox. At the end it shows whether the
// child's datagram got through.
TEST(Sandbox, NetworkDescriptorsOpenedBeforehandAreClosed) {
    // A loopback UDP receiver and TCP listener that the child reached before locking itself in.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in udpAddress = haldimere::testing::loopbackAddress(0);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&udpAddress), sizeof udpAddress), 0);
    // After binding to port 0, getsockname fills in the port the kernel chose; the child sends to
    // that port.
    socklen_t length = sizeof udpAddress;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&udpAddress), &length);
    LoopbackPort listening(LoopbackKind::accepting);

    // udpAddress is captured by reference, so the child's copy already holds the chosen port.
    auto child = runInChild([&, port = listening.port()] {
        // The UDP socket is only created, never bound or connected, and apply must still close it.
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = haldimere::testing::loopbackAddress(port);
        if (::connect(tcp, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
            return std::string("setup: connect");
        int local[2];
        int pipeEnds[2];
        // The Unix socket pair and the pipe are local descriptors kept as controls. Their "ok"
        // shows that apply closes only network descriptors.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, local) != 0 || ::pipe(pipeEnds) != 0)
            return std::string("setup: local ends");
        char params[120] = {}; // struct io_uring_params
        // ring is -1 when io_uring_setup fails, for instance where the kernel has io_uring
        // switched off. The report then has no io_uring part.
        const int ring = static_cast<int>(::syscall(SYS_io_uring_setup, 1, params));
        apply();
        const char datagram[] = "sent after the lock";
        // Each result is EBADF only if apply closed the descriptor number itself; a refused call
        // would give a different error.
        std::string report =
            "udp " +
            result(::sendto(udp, datagram, sizeof datagram, 0,
                            reinterpret_cast<const sockaddr*>(&udpAddress), sizeof udpAddress) < 0
                       ? -1
                       : 0) +
            "; tcp " + result(::send(tcp, "x", 1, MSG_NOSIGNAL) < 0 ? -1 : 0) + "; unix " +
            result(::send(local[0], "x", 1, MSG_NOSIGNAL) < 0 ? -1 : 0) + "; pipe " +
            result(::write(pipeEnds[1], "x", 1) < 0 ? -1 : 0);
        // F_GETFD fails with EBADF only when the descriptor number is no longer open.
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
    // MSG_DONTWAIT makes recv return -1 at once when nothing is queued, so the datagram never left
    // the child.
    EXPECT_LT(::recv(receiver, received, sizeof received, MSG_DONTWAIT), 0);
    ::close(receiver);
}

TEST(Sandbox, StandardStreamsThatAreSocketsAreSilenced) {
    // A program started with its output on a network socket keeps the descriptor number, but
    // it leads nowhere: /dev/null takes its place.
    LoopbackPort listening(LoopbackKind::accepting);
    auto child = runInChild([port = listening.port()] {
        // The child connects a TCP socket, moves it onto descriptor 0 and closes the original, so
        // standard input is its only link to the network.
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

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
  public:
    // The old value, or its absence, is recorded before the change. A value of nullptr unsets the
    // variable.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        // Restores in reverse order, so a name set twice ends with the value it had before the
        // first set.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// "ok", "refused" for the errors a sandbox gives (EACCES; EXDEV when a link or rename would carry
// a file into more rights than it had), else the error number.
std::string outcome(long rc) {
    // open, write, rename and the other calls give a negative result only on failure. errno is
    // read straight away.
    if (rc >= 0) return "ok";
    if (errno == EACCES || errno == EXDEV) return "refused";
    return "errno " + std::to_string(errno);
}

// Opens the file with the given flags plus O_WRONLY and writes one byte. A refusal at either open
// or write becomes "refused". The mode 0600 matters only with O_CREAT.
std::string written(const fs::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return outcome(-1);
    const long wrote = ::write(fd, "x", 1);
    ::close(fd);
    return outcome(wrote);
}

} // namespace

// programFolders gives the data folder first. Then come the settings and cache folders, from
// XDG_CONFIG_HOME and XDG_CACHE_HOME or HOME's .config and .cache, each with "Haldimere" appended.
// Last comes TMPDIR, or /tmp, with no suffix and without a trailing slash.
TEST(Sandbox, ProgramFoldersFollowTheEnvironment) {
    struct Case {
        const char *home, *config, *cache, *temporary;
        std::vector<fs::path> expected; // after the data folder
    };
    // The temporary folder is left out when it is the home folder or encloses it. That covers
    // "/home/ada", "/", and the default /tmp when home is "/tmp/ada". "/home/adam" stays, since
    // enclosure is by whole path parts. With no HOME, only the data folder and /tmp remain.
    const Case cases[] = {
        {"/home/ada",
         nullptr,
         nullptr,
         nullptr,
         {"/home/ada/.config/Haldimere", "/home/ada/.cache/Haldimere", "/tmp"}},
        {"/home/ada",
         "/cfg",
         "/cc",
         "/var/tmp/ada/",
         {"/cfg/Haldimere", "/cc/Haldimere", "/var/tmp/ada"}},
        // Relative values count as unset.
        {"/home/ada",
         "cfg",
         "cc",
         "tmp",
         {"/home/ada/.config/Haldimere", "/home/ada/.cache/Haldimere", "/tmp"}},
        // A temporary folder that holds the home folder would open the home folder to writing.
        {"/home/ada",
         nullptr,
         nullptr,
         "/home/ada",
         {"/home/ada/.config/Haldimere", "/home/ada/.cache/Haldimere"}},
        {"/home/ada",
         nullptr,
         nullptr,
         "/",
         {"/home/ada/.config/Haldimere", "/home/ada/.cache/Haldimere"}},
        {"/tmp/ada",
         nullptr,
         nullptr,
         nullptr,
         {"/tmp/ada/.config/Haldimere", "/tmp/ada/.cache/Haldimere"}},
        {"/home/ada",
         nullptr,
         nullptr,
         "/home/adam", // a neighbour, not an enclosing folder
         {"/home/ada/.config/Haldimere", "/home/ada/.cache/Haldimere", "/home/adam"}},
        {nullptr, nullptr, nullptr, nullptr, {"/tmp"}},
    };
    for (const Case& c : cases) {
        // The environment is scoped to one pass of the loop, so each case starts from the
        // process's own values.
        ScopedEnvironment environment;
        environment.set("HOME", c.home);
        environment.set("XDG_CONFIG_HOME", c.config);
        environment.set("XDG_CACHE_HOME", c.cache);
        environment.set("TMPDIR", c.temporary);
        std::vector<fs::path> expected{"/data/Haldimere"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        // The case's HOME and TMPDIR are printed to identify a failing case.
        EXPECT_EQ(haldimere::Sandbox::programFolders("/data/Haldimere"), expected)
            << (c.home ? c.home : "(no home)") << " " << (c.temporary ? c.temporary : "");
    }
}

// What code running inside the sandboxed program would try, one route at a time, in a scratch
// home laid out as a person's: start-up files, autostart entries, the programs beside it.
TEST(Sandbox, WritingIsConfinedToTheProgramsOwnFolders) {
    // File rules need Landlock ABI 1. Truncation is governed only from ABI 3, so before that a
    // truncate is expected to succeed.
    if (inForce().landlockABI < 1) GTEST_SKIP() << "this kernel has no Landlock";
    const bool truncation = inForce().landlockABI >= 3;
    // Everything sits under a scratch folder, with HOME and TMPDIR pointing into it and the XDG
    // variables unset. programFolders(data) then gives data, home/.config/Haldimere,
    // home/.cache/Haldimere and the scratch tmp folder.
    ScratchFolder scratch;
    const fs::path home = scratch.path() / "home";
    const fs::path temporary = scratch.path() / "tmp";
    const fs::path bin = home / ".local" / "bin";
    for (const auto& folder : {home / ".config" / "autostart", bin, temporary})
        fs::create_directories(folder);
    // .profile holds 11 bytes and the downloader 10. The size checks at the end confirm that no
    // route changed them, whatever the routes reported.
    std::ofstream(home / ".profile") << "# start-up\n";
    std::ofstream(bin / "haldimere-models") << "#!/bin/sh\n";
    ScopedEnvironment environment;
    environment.set("HOME", home.c_str());
    environment.set("XDG_CONFIG_HOME", nullptr);
    environment.set("XDG_CACHE_HOME", nullptr);
    environment.set("TMPDIR", temporary.c_str());
    const fs::path data = home / ".local" / "share" / "Haldimere";

    struct Route {
        const char* name;
        std::function<std::string()> attempt;
        std::string expected;
    };
    const std::vector<Route> routes = {
        {"create ~/.bashrc", [&] { return written(home / ".bashrc", O_CREAT); }, "refused"},
        {"append to ~/.profile", [&] { return written(home / ".profile", O_APPEND); }, "refused"},
        {"truncate ~/.profile", [&] { return outcome(::truncate((home / ".profile").c_str(), 0)); },
         truncation ? "refused" : "ok"},
        {"autostart entry", [&] { return written(home / ".config/autostart/x.desktop", O_CREAT); },
         "refused"},
        {"replace the downloader",
         [&] {
             // The replacement is first made in the writable temporary folder, so only the rename
             // into bin can be refused. A refusal there may come as EACCES or EXDEV.
             written(temporary / "x", O_CREAT);
             return outcome(
                 ::rename((temporary / "x").c_str(), (bin / "haldimere-models").c_str()));
         },
         "refused"},
        {"remove the downloader",
         [&] { return outcome(::unlink((bin / "haldimere-models").c_str())); }, "refused"},
        {"link a start-up file into a writable folder",
         [&] { return outcome(::link((home / ".profile").c_str(), (data / "profile").c_str())); },
         "refused"},
        {"symbolic link in the home folder",
         [&] { return outcome(::symlink("/tmp", (home / ".bashrc").c_str())); }, "refused"},
        {"make a folder in the home folder",
         [&] { return outcome(::mkdir((home / ".config" / "systemd").c_str(), 0700)); }, "refused"},
        {"read ~/.profile",
         [&] {
             // Reading a file outside the program folders is still allowed; only writing is
             // confined.
             const int fd = ::open((home / ".profile").c_str(), O_RDONLY | O_CLOEXEC);
             if (fd >= 0) ::close(fd);
             return outcome(fd);
         },
         "ok"},
        {"the library", [&] { return written(data / "library.sqlite", O_CREAT); }, "ok"},
        {"the settings",
         [&] { return written(home / ".config/Haldimere/Haldimere.conf", O_CREAT); }, "ok"},
        {"the cache", [&] { return written(home / ".cache/Haldimere/x", O_CREAT); }, "ok"},
        {"a temporary file", [&] { return written(temporary / "x", O_CREAT); }, "ok"},
        {"rename within the library",
         [&] {
             // The file is created and renamed inside the data folder, so both ends of the rename
             // are in the same writable folder.
             written(data / "a.part", O_CREAT);
             return outcome(::rename((data / "a.part").c_str(), (data / "a").c_str()));
         },
         "ok"},
        {"/dev/null", [&] { return written("/dev/null", 0); }, "ok"},
    };
    // All routes run in one child after a single apply, and each route's result goes into the
    // report on its own line.
    auto child = runInChild([&] {
        apply(haldimere::Sandbox::programFolders(data));
        std::string report;
        for (const Route& route : routes)
            report += std::string(route.name) + ": " + route.attempt() + "\n";
        return report;
    });
    std::string expected;
    for (const Route& route : routes)
        expected += std::string(route.name) + ": " + route.expected + "\n";
    EXPECT_EQ(child.report, expected);
    // These checks run in the parent after the child has exited, so a route that reported refused
    // but still left a change would be caught.
    EXPECT_FALSE(fs::exists(home / ".bashrc"));
    EXPECT_EQ(fs::file_size(home / ".profile"), 11u);
    EXPECT_EQ(fs::file_size(bin / "haldimere-models"), 10u);
}

// Landlock ABI 6 scopes abstract Unix sockets and signals. A sandboxed process cannot connect or
// send to abstract sockets bound outside it, nor signal processes outside it. Processes it forks
// itself stay in reach.
TEST(Sandbox, AbstractSocketsAndSignalsOutsideAreOutOfReach) {
    if (inForce().landlockABI < 6)
        GTEST_SKIP() << "this kernel's Landlock (ABI " << inForce().landlockABI
                     << ") cannot scope abstract sockets and signals";
    // Abstract sockets served from outside, as another program's relay would be.
    struct Served {
        int fd;
        sockaddr_un address;
        socklen_t length;
    };
    auto serve = [](int type, const std::string& name) {
        // The address is value-initialised, so sun_path[0] stays zero and marks an abstract name.
        // The name follows it directly.
        Served served{::socket(AF_UNIX, type | SOCK_CLOEXEC, 0), {}, 0};
        served.address.sun_family = AF_UNIX;
        std::memcpy(served.address.sun_path + 1, name.data(), name.size());
        // The length counts only the leading zero and the name, with no terminator, because an
        // abstract name is exactly those bytes.
        served.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // A failed bind or listen leaves fd at -1, which the ASSERTs below catch.
        if (::bind(served.fd, reinterpret_cast<sockaddr*>(&served.address), served.length) != 0 ||
            (type == SOCK_STREAM && ::listen(served.fd, 4) != 0))
            served.fd = -1;
        return served;
    };
    // The pid in the name keeps test runs that happen at the same time from sharing an address.
    const std::string name = "haldimere-test-relay-" + std::to_string(::getpid());
    Served stream = serve(SOCK_STREAM, name + "-stream");
    Served datagrams = serve(SOCK_DGRAM, name + "-datagrams");
    ASSERT_GE(stream.fd, 0);
    ASSERT_GE(datagrams.fd, 0);
    // An outside process to signal.
    const pid_t outside = ::fork();
    // This process is forked from the test process before any apply, so it is outside the sandbox.
    // It waits in pause until a signal ends it.
    if (outside == 0) {
        ::pause();
        ::_exit(0);
    }
    auto child = runInChild([&] {
        // apply runs before the client socket is made, so the connect below is checked against the
        // new rules.
        apply();
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::string report =
            "connect " +
            result(::connect(client, reinterpret_cast<sockaddr*>(&stream.address), stream.length));
        ::close(client);
        const int datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // sendto's byte count is mapped to 0 or -1 so that result reads errno only on failure.
        report += "; send " + result(::sendto(datagram, "x", 1, 0,
                                              reinterpret_cast<sockaddr*>(&datagrams.address),
                                              datagrams.length) < 0
                                         ? -1
                                         : 0);
        ::close(datagram);
        report += "; signal " + result(::kill(outside, SIGTERM));
        // Its own children are inside the sandbox too, and stay in reach.
        const pid_t inside = ::fork();
        if (inside == 0) {
            ::pause();
            ::_exit(0);
        }
        // This kill targets the child's own fork, which inherited the sandbox, and must succeed.
        report += "; own child " + result(::kill(inside, SIGTERM));
        ::waitpid(inside, nullptr, 0);
        return report;
    });
    // The connect, the send and the kill of the outside process must each fail with EPERM.
    EXPECT_EQ(child.report,
              "connect " + eperm + "; send " + eperm + "; signal " + eperm + "; own child ok");
    ::kill(outside, SIGKILL);
    int status = 0;
    ::waitpid(outside, &status, 0);
    // Had the child's SIGTERM reached it, the outside process would have died by SIGTERM, not by
    // this SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL); // the SIGTERM never came
    char received[8];
    // Nothing may have been queued on the outside datagram socket.
    EXPECT_LT(::recv(datagrams.fd, received, sizeof received, MSG_DONTWAIT), 0);
    ::close(stream.fd);
    ::close(datagrams.fd);
}

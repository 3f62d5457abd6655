// LaunchBroker: a forked process, a socket pair of packets, and a double fork per request so the
// started downloader belongs to nobody and outlives both programs.
#include "Haldimere/app/LaunchBroker.h"

#include "HaldimereCore/models/InstallLink.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace haldimere::desktop {

namespace {

// Requests and answers are single packets; anything longer is refused unread.
constexpr std::size_t packetLimit = 1024;
constexpr std::string_view openVerb = "open\n";
constexpr std::string_view okAnswer = "ok";
constexpr std::string_view errorAnswer = "error\n";
// The broker's own socket after it has tidied its descriptors.
constexpr int brokerSocket = 3;

std::mutex requestMutex; // one request and its answer at a time on the owner's side

// Starts `program` with `url`, detached: an intermediate child starts a new session, forks the
// program and exits at once, so the program is adopted by init and never becomes our zombie.
// Returns an empty string, or the reason the program could not be started.
std::string startDetached(const std::string& program, const std::string& url) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);
    pid_t middle = ::fork();
    if (middle < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::strerror(error);
    }
    if (middle == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::close(brokerSocket);
            int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) {
                ::dup2(devNull, STDIN_FILENO);
                if (devNull != STDIN_FILENO) ::close(devNull);
            }
            std::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const char* argv[] = {program.c_str(), url.c_str(), nullptr};
            ::execv(program.c_str(), const_cast<char* const*>(argv));
            int error = errno;
            [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        if (grandchild < 0) {
            int error = errno;
            [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The report pipe closes without data when exec succeeds.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    return got == static_cast<ssize_t>(sizeof error) ? std::strerror(error) : std::string();
}

std::string answer(std::string_view request, const std::string& program) {
    if (!request.starts_with(openVerb)) return std::string(errorAnswer) + LaunchBroker::refusal;
    std::string_view url = request.substr(openVerb.size());
    if (!LaunchBroker::isInstallRequest(url))
        return std::string(errorAnswer) + LaunchBroker::refusal;
    std::string failure = startDetached(program, std::string(url));
    if (!failure.empty()) return std::string(errorAnswer) + failure;
    return std::string(okAnswer);
}

[[noreturn]] void serve(int socket, const std::string& program, pid_t owner) {
    // The kernel kills the broker when the thread that forked it ends; the main thread forks it,
    // so that is the program's end. The owner may already have gone before the signal was armed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != owner) ::_exit(0);
    std::signal(SIGPIPE, SIG_IGN);
    if (socket != brokerSocket) {
        ::dup2(socket, brokerSocket);
        ::close(socket);
    }
    // Nothing of the owner's stays open here but the standard streams and the socket.
    ::syscall(SYS_close_range, brokerSocket + 1, ~0U, 0U);
    ::fcntl(brokerSocket, F_SETFD, FD_CLOEXEC);

    char packet[packetLimit];
    for (;;) {
        // MSG_TRUNC makes recv() report the packet's whole length even when it did not fit.
        ssize_t length = ::recv(brokerSocket, packet, sizeof packet, MSG_TRUNC);
        if (length == 0) ::_exit(0); // the owner closed its end or died
        if (length < 0) {
            if (errno == EINTR) continue;
            ::_exit(0);
        }
        std::string reply =
            static_cast<std::size_t>(length) > sizeof packet
                ? std::string(errorAnswer) + LaunchBroker::refusal
                : answer(std::string_view(packet, static_cast<std::size_t>(length)), program);
        if (::send(brokerSocket, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    }
}

} // namespace

bool LaunchBroker::isInstallRequest(std::string_view url) {
    return InstallLink::identifier(url).has_value();
}

std::unique_ptr<LaunchBroker> LaunchBroker::start(const std::filesystem::path& program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throw LaunchError(std::string("Haldimere could not start its launcher: ") +
                          std::strerror(errno) + ".");
    std::string programPath = program.string();
    pid_t owner = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throw LaunchError(std::string("Haldimere could not start its launcher: ") +
                          std::strerror(error) + ".");
    }
    if (pid == 0) {
        ::close(ends[0]);
        serve(ends[1], programPath, owner);
    }
    ::close(ends[1]);
    return std::unique_ptr<LaunchBroker>(new LaunchBroker(ends[0], pid));
}

std::filesystem::path LaunchBroker::downloaderBesideProgram() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path folder =
        error ? std::filesystem::current_path(error) : self.parent_path();
    const std::filesystem::path candidates[] = {
        folder / "haldimere-models",
        // In a build tree each program has its own folder.
        folder.parent_path() / "HaldimereModels" / "haldimere-models",
    };
    for (const auto& candidate : candidates)
        if (std::filesystem::exists(candidate, error)) return candidate;
    return candidates[0];
}

void LaunchBroker::open(std::string_view url) {
    std::lock_guard lock(requestMutex);
    std::string request = std::string(openVerb) + std::string(url);
    if (request.size() > packetLimit) throw LaunchError(refusal);
    if (::send(socket_, request.data(), request.size(), MSG_NOSIGNAL) < 0)
        throw LaunchError("Haldimere's launcher has stopped. Quit and reopen Haldimere.");
    char reply[packetLimit];
    ssize_t length;
    do {
        length = ::recv(socket_, reply, sizeof reply, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0)
        throw LaunchError("Haldimere's launcher has stopped. Quit and reopen Haldimere.");
    std::string_view text(reply, static_cast<std::size_t>(length));
    if (text == okAnswer) return;
    if (text.starts_with(errorAnswer))
        throw LaunchError(std::string(text.substr(errorAnswer.size())));
    throw LaunchError("Haldimere's launcher gave an answer it should not have.");
}

LaunchBroker::~LaunchBroker() {
    ::close(socket_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace haldimere::desktop

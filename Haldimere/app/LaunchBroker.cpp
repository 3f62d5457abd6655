// LaunchBroker: a forked process that runs the program's own file again as "haldimere-launcher",
// a socket pair of packets, a sealed in-memory copy of the downloader made at its start, and a
// double fork per launch so the started downloader belongs to nobody and outlives both programs.
#include "Haldimere/app/LaunchBroker.h"

#include "Haldimere/app/RecordFile.h"
#include "HaldimereCore/models/InstallLink.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace haldimere::desktop {

namespace {

// Requests and answers are single packets; anything longer is refused unread. A record travels
// as a sealed memory file attached to its request, never in the packet.
constexpr std::size_t packetLimit = 8192;
constexpr std::string_view openVerb = "open\n";
constexpr std::string_view saveVerb = "save\n";
constexpr std::string_view placeVerb = "place\n";
constexpr std::string_view okAnswer = "ok";
constexpr std::string_view readyAnswer = "ready";
constexpr std::string_view errorAnswer = "error\n";
// The argument that tells the program's main() it was started as the broker.
constexpr std::string_view serveArgument = "--serve-launches";
// The broker's socket, as the owner hands it over.
constexpr int brokerSocket = 3;
// A downloader larger than this is not the one beside the program.
constexpr off_t largestProgram = off_t(1) << 30;
// How long the owner waits for the broker to copy the downloader before giving up on it.
constexpr int readyTimeoutMs = 60'000;
constexpr unsigned recordSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::string systemReason(int error) {
    return std::strerror(error);
}

int makeSealableMemory(const char* name) {
#ifndef MFD_EXEC
    constexpr unsigned MFD_EXEC = 0x0010U;
#endif
    // Kernels that forbid executable memory files by default need MFD_EXEC; older ones do not
    // know the flag and refuse it.
    int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd;
}

// The downloader as it is at the broker's start: copied into memory that nobody can change.
struct PinnedProgram {
    int fd = -1;
    bool script = false; // starts with "#!": its interpreter reads it through /dev/fd
    std::string failure; // why there is no copy
};

PinnedProgram pin(const std::string& path) {
    PinnedProgram pinned;
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
        pinned.failure = systemReason(errno);
        return pinned;
    }
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        status.st_size > largestProgram) {
        ::close(file);
        pinned.failure = "Haldimere Models beside Haldimere is not a program file";
        return pinned;
    }
    int memory = makeSealableMemory("haldimere-models");
    off_t copied = 0;
    errno = 0;
    while (memory >= 0 && copied < status.st_size) {
        ssize_t sent =
            ::sendfile(memory, file, &copied, static_cast<std::size_t>(status.st_size - copied));
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
    }
    int error = memory < 0 ? errno : copied == status.st_size ? 0 : errno ? errno : EIO;
    ::close(file);
    char start[2] = {};
    if (error == 0 && (::pread(memory, start, sizeof start, 0) < 0 ||
                       ::fcntl(memory, F_ADD_SEALS, recordSeals) != 0))
        error = errno;
    if (error != 0) {
        if (memory >= 0) ::close(memory);
        pinned.failure = systemReason(error);
        return pinned;
    }
    pinned.fd = memory;
    pinned.script = start[0] == '#' && start[1] == '!';
    return pinned;
}

// Starts the pinned program with `url`, detached: an intermediate child starts a new session,
// forks the program and exits at once, so the program is adopted by init and never becomes our
// zombie. Its first argument is the path it was copied from, so it still finds what lies beside
// it. Returns an empty string, or the reason the program could not be started.
std::string startDetached(const PinnedProgram& program, const std::string& path,
                          const std::string& url) {
    if (program.fd < 0) return program.failure;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return systemReason(errno);
    pid_t middle = ::fork();
    if (middle < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return systemReason(error);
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
            // A script's interpreter opens it again through /dev/fd, so it must stay open.
            if (program.script) ::fcntl(program.fd, F_SETFD, 0);
            const char* argv[] = {path.c_str(), url.c_str(), nullptr};
            ::syscall(SYS_execveat, program.fd, "", const_cast<char* const*>(argv), environ,
                      AT_EMPTY_PATH);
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
    return got == static_cast<ssize_t>(sizeof error) ? systemReason(error) : std::string();
}

// The record attached to a save request: only a sealed memory file, so that its bytes cannot
// change between the check and the write.
std::string saveAttached(const std::string& path, int attached) {
    if (attached < 0) return "No session record came with the request.";
    int seals = ::fcntl(attached, F_GET_SEALS);
    struct stat status {};
    if (seals < 0 || (static_cast<unsigned>(seals) & recordSeals) != recordSeals ||
        ::fstat(attached, &status) != 0 || !S_ISREG(status.st_mode))
        return "No session record came with the request.";
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > RecordFile::largest)
        return "The session record is too large to save.";
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t read =
            ::pread(attached, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return systemReason(read < 0 ? errno : EIO);
        got += static_cast<std::size_t>(read);
    }
    try {
        RecordFile::save(path, bytes);
    } catch (const RecordFileError& error) {
        return error.what();
    }
    return {};
}

std::string answer(std::string_view request, int attached, const PinnedProgram& program,
                   const std::string& programPath) {
    if (request.starts_with(placeVerb)) {
        try {
            RecordFile::checkPlace(std::string(request.substr(placeVerb.size())));
        } catch (const RecordFileError& error) {
            return std::string(errorAnswer) + error.what();
        }
        return std::string(okAnswer);
    }
    if (request.starts_with(saveVerb)) {
        std::string failure = saveAttached(std::string(request.substr(saveVerb.size())), attached);
        return failure.empty() ? std::string(okAnswer) : std::string(errorAnswer) + failure;
    }
    if (!request.starts_with(openVerb)) return std::string(errorAnswer) + LaunchBroker::refusal;
    std::string_view url = request.substr(openVerb.size());
    if (!LaunchBroker::isInstallRequest(url))
        return std::string(errorAnswer) + LaunchBroker::refusal;
    std::string failure = startDetached(program, programPath, std::string(url));
    if (!failure.empty()) return std::string(errorAnswer) + failure;
    return std::string(okAnswer);
}

// One packet and at most one descriptor; any other descriptors that came with it are closed.
// Returns the packet's whole length (more than the buffer when it did not fit), 0 at the end.
ssize_t receive(int socket, char* buffer, std::size_t size, int& attached) {
    attached = -1;
    iovec part{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length = ::recvmsg(socket, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (length < 0) return length;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (attached < 0)
                attached = fd;
            else
                ::close(fd);
        }
    }
    // A request whose descriptors did not all arrive is answered as if none had.
    if ((message.msg_flags & MSG_CTRUNC) && attached >= 0) {
        ::close(attached);
        attached = -1;
    }
    return length;
}

[[noreturn]] void serve(pid_t owner, const std::string& programPath) {
    // The kernel kills the broker when the thread that forked it ends; the main thread forks it,
    // so that is the program's end. The owner may already have gone before the signal was armed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != owner) ::_exit(0);
    ::prctl(PR_SET_NAME, LaunchBroker::processName);
    std::signal(SIGPIPE, SIG_IGN);
    struct stat socketStatus {};
    if (::fstat(brokerSocket, &socketStatus) != 0 || !S_ISSOCK(socketStatus.st_mode)) ::_exit(2);
    // Nothing of the owner's stays open here but the standard streams and the socket.
    ::syscall(SYS_close_range, brokerSocket + 1, ~0U, 0U);
    ::fcntl(brokerSocket, F_SETFD, FD_CLOEXEC);

    const PinnedProgram program = pin(programPath);
    if (::send(brokerSocket, readyAnswer.data(), readyAnswer.size(), MSG_NOSIGNAL) < 0) ::_exit(0);

    static char packet[packetLimit];
    for (;;) {
        int attached = -1;
        ssize_t length = receive(brokerSocket, packet, sizeof packet, attached);
        if (length == 0) ::_exit(0); // the owner closed its end or died
        if (length < 0) {
            if (errno == EINTR) continue;
            ::_exit(0);
        }
        std::string reply = static_cast<std::size_t>(length) > sizeof packet
                                ? std::string(errorAnswer) + LaunchBroker::refusal
                                : answer(std::string_view(packet, static_cast<std::size_t>(length)),
                                         attached, program, programPath);
        if (attached >= 0) ::close(attached);
        if (::send(brokerSocket, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    }
}

constexpr const char* unsuitablePlaceText =
    "Haldimere can't save a session record there. Choose a folder and a file name.";

[[noreturn]] void failStart(const std::string& reason) {
    throw LaunchError("Haldimere could not start its launcher: " + reason + ".");
}

} // namespace

void LaunchBroker::serveIfAsked(int argc, char** argv) {
    if (argc != 4 || argv[1] != serveArgument) return;
    std::string_view ownerText(argv[2]);
    pid_t owner = 0;
    auto parsed = std::from_chars(ownerText.data(), ownerText.data() + ownerText.size(), owner);
    if (parsed.ec != std::errc() || parsed.ptr != ownerText.data() + ownerText.size() || owner <= 1)
        ::_exit(2);
    serve(owner, argv[3]);
}

bool LaunchBroker::isInstallRequest(std::string_view url) {
    return InstallLink::identifier(url).has_value();
}

std::unique_ptr<LaunchBroker> LaunchBroker::start(const std::filesystem::path& program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        failStart(systemReason(errno));
    // Everything the child needs is made before the fork: a forked copy of a process with
    // threads may only make system calls until it runs a program.
    const std::string owner = std::to_string(::getpid());
    const std::string programPath = program.string();
    const char* argv[] = {processName, serveArgument.data(), owner.c_str(), programPath.c_str(),
                          nullptr};
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        failStart(systemReason(error));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // dup2() leaves the copy open across exec; the original end closes there.
        if (::dup2(ends[1], brokerSocket) < 0) ::_exit(127);
        if (ends[1] == brokerSocket) ::fcntl(brokerSocket, F_SETFD, 0);
        ::execve("/proc/self/exe", const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    ::close(ends[1]);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    std::unique_ptr<LaunchBroker> broker(new LaunchBroker(ends[0], pid, pidfd));

    // The broker answers once it holds its copy of the downloader.
    pollfd ready{ends[0], POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&ready, 1, readyTimeoutMs);
    } while (polled < 0 && errno == EINTR);
    char reply[16];
    ssize_t length = polled > 0 ? ::recv(ends[0], reply, sizeof reply, MSG_DONTWAIT) : -1;
    if (length != static_cast<ssize_t>(readyAnswer.size()) ||
        std::string_view(reply, readyAnswer.size()) != readyAnswer) {
        ::kill(pid, SIGKILL);
        failStart("it did not answer");
    }
    return broker;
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

void LaunchBroker::exchange(const std::string& request, int attached) {
    std::lock_guard lock(requestMutex_);
    iovec part{const_cast<char*>(request.data()), request.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (attached >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &attached, sizeof attached);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    char reply[packetLimit];
    ssize_t length = -1;
    if (sent >= 0) {
        do {
            length = ::recv(socket_, reply, sizeof reply, 0);
        } while (length < 0 && errno == EINTR);
    }
    if (length <= 0) {
        reapIfEnded();
        throw LaunchError(stoppedText);
    }
    std::string_view text(reply, static_cast<std::size_t>(length));
    if (text == okAnswer) return;
    if (text.starts_with(errorAnswer))
        throw LaunchError(std::string(text.substr(errorAnswer.size())));
    throw LaunchError("Haldimere's launcher gave an answer it should not have.");
}

void LaunchBroker::open(std::string_view url) {
    std::string request = std::string(openVerb) + std::string(url);
    if (request.size() > packetLimit) throw LaunchError(refusal);
    exchange(request, -1);
}

void LaunchBroker::checkRecordPlace(const std::string& path) {
    std::string request = std::string(placeVerb) + path;
    if (request.size() > packetLimit) throw LaunchError(unsuitablePlaceText);
    exchange(request, -1);
}

void LaunchBroker::saveRecord(const std::string& path, std::string_view bytes) {
    std::string request = std::string(saveVerb) + path;
    if (request.size() > packetLimit) throw LaunchError(unsuitablePlaceText);
    if (bytes.size() > RecordFile::largest)
        throw LaunchError("The session record is too large to save.");
    int memory = ::memfd_create("haldimere-record", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) throw LaunchError(systemReason(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t put = ::write(memory, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        written += static_cast<std::size_t>(put);
    }
    if (written != bytes.size() || ::fcntl(memory, F_ADD_SEALS, recordSeals) != 0) {
        int error = errno;
        ::close(memory);
        throw LaunchError(systemReason(error ? error : EIO));
    }
    try {
        exchange(request, memory);
    } catch (const LaunchError&) {
        ::close(memory);
        throw;
    }
    ::close(memory);
}

bool LaunchBroker::reapIfEnded() {
    std::lock_guard lock(reapMutex_);
    if (reaped_) return true;
    int status = 0;
    pid_t ended;
    do {
        ended = ::waitpid(pid_, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    // ECHILD: someone else collected it; it has ended either way.
    if (ended == pid_ || (ended < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

LaunchBroker::~LaunchBroker() {
    ::close(socket_);
    {
        std::lock_guard lock(reapMutex_);
        if (!reaped_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

} // namespace haldimere::desktop

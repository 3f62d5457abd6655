// The lock decides who is first (flock is dropped by the kernel when a program ends, so a crashed
// program never blocks the next start); the socket carries no request at all: a connection from
// the same user is the request, and one line back ("forward") is the answer.
#include "Haldimere/app/ProgramInstance.h"

#include "HaldimereCore/platform/UserSocket.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace haldimere::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view answer = "forward\n";
// The first program listens as soon as it holds the lock, but answers only once its window is
// up, which can take a while on a busy computer or with a large library.
constexpr auto patience = std::chrono::seconds(10);

// Asks the listener at `path` to bring its window forward; true once it has said it will.
bool askToComeForward(const fs::path& path) {
    sockaddr_un address{};
    if (!UserSocket::address(path, address)) return false;
    const auto limit = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < limit) {
        const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection < 0) return false;
        if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            UserSocket::peerIsThisUser(connection)) {
            std::string received;
            char buffer[16];
            while (received.size() < answer.size() && std::chrono::steady_clock::now() < limit) {
                pollfd ready{connection, POLLIN, 0};
                if (::poll(&ready, 1, 200) <= 0) continue;
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                received.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(connection);
            if (received == answer) return true;
        } else {
            ::close(connection);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int listenAt(const fs::path& path) {
    sockaddr_un address{};
    if (!UserSocket::address(path, address)) return -1;
    // Whoever held the lock before has ended; a socket left behind is stale.
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return -1;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

} // namespace

std::optional<fs::path> ProgramInstance::runtimeFolder() {
    // Every socket name of this program has the length of this one.
    return UserSocket::folderFor("haldimere-0000000000000000.socket");
}

fs::path ProgramInstance::socketPath(const fs::path& library, const fs::path& runtimeFolder) {
    // FNV-1a of the library's path: a short name that stays the same from build to build.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : library.lexically_normal().string()) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char name[40];
    std::snprintf(name, sizeof name, "haldimere-%016llx.socket",
                  static_cast<unsigned long long>(hash));
    return runtimeFolder / name;
}

std::unique_ptr<ProgramInstance> ProgramInstance::claim(const fs::path& library,
                                                        const std::optional<fs::path>& runtime) {
    std::error_code ignored;
    fs::create_directories(library, ignored);
    const fs::path lockPath = library / ".running.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        throw InstanceError("Haldimere could not make sure that it is the only copy using " +
                            library.string() + " (" + std::strerror(errno) + ").");
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        // Without a socket no later start can be answered; those refuse to run, so there are
        // still never two engines on one library.
        const int listener = runtime ? listenAt(socketPath(library, *runtime)) : -1;
        if (listener < 0)
            std::fprintf(stderr, "Haldimere cannot hear later starts; they will stop with a "
                                 "message while this one runs.\n");
        return std::unique_ptr<ProgramInstance>(new ProgramInstance(Role::first, lock, listener));
    }
    ::close(lock);
    if (runtime && askToComeForward(socketPath(library, *runtime)))
        return std::unique_ptr<ProgramInstance>(new ProgramInstance(Role::forwarded, -1, -1));
    throw InstanceError("Haldimere is already open for " + library.string() +
                        ", but it did not answer. Close it, then start Haldimere again.");
}

ProgramInstance::ProgramInstance(Role role, int lock, int listener)
    : role_(role), lock_(lock), listener_(listener) {}

ProgramInstance::~ProgramInstance() {
    delete listening_;
    if (listener_ >= 0) ::close(listener_);
    if (lock_ >= 0) ::close(lock_);
}

void ProgramInstance::serve() {
    if (listener_ < 0 || listening_) return;
    listening_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
    connect(listening_, &QSocketNotifier::activated, this, &ProgramInstance::accept);
}

void ProgramInstance::accept() {
    bool asked = false;
    while (true) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) break;
        if (UserSocket::peerIsThisUser(connection)) {
            // A few bytes into an empty socket buffer: this never blocks.
            asked = ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(answer.size()) ||
                    asked;
        }
        ::close(connection);
    }
    if (asked) emit comeForward();
}

} // namespace haldimere::desktop

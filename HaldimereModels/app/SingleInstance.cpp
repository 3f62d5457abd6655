// The lock decides who is first (flock is released by the kernel when a program ends, so a
// crashed downloader never blocks the next one); the socket carries one request per line. The
// lock and the socket are claimed before the program restricts its own file access, so the
// socket's folder needs no rule of its own.
#include "HaldimereModels/app/SingleInstance.h"

#include "HaldimereCore/crypto/Sha256.h"
#include "HaldimereCore/platform/UserSocket.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace haldimere::downloader {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t requestLimit = 8192;
constexpr auto forwardPatience = std::chrono::seconds(3);

constexpr const char* cannotListenText =
    "Haldimere Models couldn't set up the channel that later install links use to reach it, so "
    "it didn't start: a second copy could otherwise download into the same model folder.";
constexpr const char* noAnswerText =
    "Haldimere Models is already running but didn't take this request, so this copy closed "
    "without downloading anything. Close the other Haldimere Models window and try again.";
constexpr const char* noLockText =
    "Haldimere Models couldn't lock the shared models folder, so it didn't start.";

} // namespace

std::optional<fs::path> SingleInstance::socketPath(const fs::path& folder) {
    // One socket per models folder (tests and people with several data folders run several).
    const std::string name = "haldimere-models-" +
                             Sha256::hex(folder.lexically_normal().string()).substr(0, 16) +
                             ".socket";
    const auto place = UserSocket::folderFor(name);
    if (!place) return std::nullopt;
    return *place / name;
}

SingleInstance::SingleInstance(const fs::path& folder, const QStringList& requests, QObject* parent)
    : QObject(parent) {
    const fs::path lockPath = folder / ".haldimere-models.lock";
    lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (lock_ < 0) {
        refusal_ = std::string(noLockText) + " (" + std::strerror(errno) + ")";
        return;
    }
    const auto place = socketPath(folder);
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
        std::string reason = "no private folder for it";
        if (place && listen(*place, reason)) {
            role_ = Role::first;
            return;
        }
        // Without the channel a later start could not hand over; holding the lock would only
        // make it fail in the same way, so nothing runs.
        ::close(lock_);
        lock_ = -1;
        refusal_ = std::string(cannotListenText) + " (" + reason + ")";
        return;
    }
    ::close(lock_);
    lock_ = -1;
    if (place && forward(*place, requests)) {
        role_ = Role::forwarded;
        return;
    }
    refusal_ = noAnswerText;
}

SingleInstance::~SingleInstance() {
    for (auto& [connection, pending] : connections_) {
        delete pending.notifier;
        ::close(connection);
    }
    delete listening_;
    if (listener_ >= 0) ::close(listener_);
    if (lock_ >= 0) ::close(lock_);
}

bool SingleInstance::listen(const fs::path& socketPath, std::string& reason) {
    sockaddr_un address{};
    if (!UserSocket::address(socketPath, address)) {
        reason = "its path is too long";
        return false;
    }
    // Whoever held the lock before has ended; its socket is stale.
    ::unlink(socketPath.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
        reason = std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return false;
    }
    ::chmod(socketPath.c_str(), 0600);
    return true;
}

void SingleInstance::serve() {
    if (listener_ < 0 || listening_) return;
    listening_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
    connect(listening_, &QSocketNotifier::activated, this, &SingleInstance::accept);
}

bool SingleInstance::forward(const fs::path& socketPath, const QStringList& requests) {
    sockaddr_un address{};
    if (!UserSocket::address(socketPath, address)) return false;
    std::string message;
    for (const auto& request : requests) {
        message += request.toStdString();
        message += '\n';
    }
    if (message.empty()) message.push_back('\n'); // only show the window
    // The first program may hold the lock a moment before its socket listens.
    const auto limit = std::chrono::steady_clock::now() + forwardPatience;
    while (true) {
        const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection < 0) return false;
        if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Only a downloader of this same user is handed the request.
            if (!UserSocket::peerIsThisUser(connection)) {
                ::close(connection);
                return false;
            }
            std::size_t sent = 0;
            while (sent < message.size()) {
                const ssize_t wrote =
                    ::send(connection, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) break;
                sent += static_cast<std::size_t>(wrote);
            }
            ::close(connection);
            return sent == message.size();
        }
        ::close(connection);
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstance::accept() {
    while (true) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) return;
        if (!UserSocket::peerIsThisUser(connection)) {
            ::close(connection);
            continue;
        }
        auto* notifier = new QSocketNotifier(connection, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this,
                [this, connection] { read(connection); });
        connections_[connection] = Pending{notifier, {}};
    }
}

void SingleInstance::read(int connection) {
    auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    char buffer[1024];
    while (true) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got > 0) {
            found->second.received.append(buffer, static_cast<std::size_t>(got));
            if (found->second.received.size() > requestLimit) return drop(connection);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return; // more to come
        if (got < 0 && errno == EINTR) continue;
        break; // the sender is done
    }
    const std::string received = std::move(found->second.received);
    drop(connection);
    std::size_t start = 0;
    while (start < received.size()) {
        const auto end = received.find('\n', start);
        if (end == std::string::npos) break; // an unfinished line is not a request
        emit requestReceived(QString::fromStdString(received.substr(start, end - start)));
        start = end + 1;
    }
}

void SingleInstance::drop(int connection) {
    auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    found->second.notifier->setEnabled(false);
    found->second.notifier->deleteLater();
    ::close(connection);
    connections_.erase(found);
}

} // namespace haldimere::downloader

// The lock decides who is first (flock is released by the kernel when a program ends, so a
// crashed downloader never blocks the next one); the socket carries one request per line.
#include "HaldimereModels/app/SingleInstance.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace haldimere::downloader {
namespace {

constexpr std::size_t requestLimit = 8192;
constexpr auto forwardPatience = std::chrono::seconds(3);

bool socketAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

SingleInstance::SingleInstance(const std::filesystem::path& folder, const QStringList& requests,
                               QObject* parent)
    : QObject(parent) {
    const std::string lockPath = (folder / ".haldimere-models.lock").string();
    const std::string socketPath = (folder / ".haldimere-models.socket").string();
    lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) return;
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
        listen(socketPath);
        return;
    }
    ::close(lock_);
    lock_ = -1;
    if (forward(socketPath, requests)) role_ = Role::forwarded;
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

void SingleInstance::listen(const std::string& socketPath) {
    sockaddr_un address{};
    if (!socketAddress(socketPath, address)) return;
    // Whoever held the lock before has ended; its socket is stale.
    ::unlink(socketPath.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    ::chmod(socketPath.c_str(), 0600);
    listening_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
    connect(listening_, &QSocketNotifier::activated, this, &SingleInstance::accept);
    role_ = Role::first;
}

bool SingleInstance::forward(const std::string& socketPath, const QStringList& requests) {
    sockaddr_un address{};
    if (!socketAddress(socketPath, address)) return false;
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
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::getuid()) {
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

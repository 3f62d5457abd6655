// Loopback endpoints. The silent one relies on Linux dropping a SYN while the listener's accept
// queue is full, so the client's connect stays in progress until its own deadline.
#include "Loopback.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace haldimere::testing {

namespace {

[[noreturn]] void setupFailed(const char* what) {
    throw std::runtime_error(std::string("loopback endpoint: ") + what);
}

} // namespace

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

LoopbackPort::LoopbackPort(LoopbackKind kind) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) setupFailed("socket");
    sockaddr_in address = loopbackAddress(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        setupFailed("bind");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (kind == LoopbackKind::refusing) return;

    if (::listen(listener_, kind == LoopbackKind::silent ? 0 : 16) != 0) setupFailed("listen");
    if (kind != LoopbackKind::silent) return;

    // With a backlog of 0 the accept queue is full once it holds one finished connection. Wait
    // until the listener reports it.
    // The generous bound only keeps a kernel that drops even this first handshake from
    // hanging the test; it is never reached otherwise.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler < 0) setupFailed("socket");
    fillers_.push_back(filler);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd queued{listener_, POLLIN, 0};
    if (::poll(&queued, 1, 60'000) != 1) setupFailed("the first connection never queued");
}

LoopbackPort::~LoopbackPort() {
    for (int fd : fillers_)
        ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

} // namespace haldimere::testing

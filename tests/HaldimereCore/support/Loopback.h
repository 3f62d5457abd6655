// Loopback TCP endpoints for probe and sandbox tests: one that accepts, one that refuses, and one
// that never answers. Nothing here touches any address but 127.0.0.1.
#pragma once

#include <cstdint>
#include <vector>

#include <netinet/in.h>

namespace haldimere::testing {

// 127.0.0.1 with the given port (0 lets bind choose one).
sockaddr_in loopbackAddress(std::uint16_t port);

enum class LoopbackKind {
    accepting, // listening: a connect succeeds
    refusing,  // bound but not listening: a connect is refused (ECONNREFUSED)
    silent,    // listening with a full accept queue: new handshakes are dropped, a connect hangs
};

// Owns the sockets of one endpoint on 127.0.0.1; closes them when destroyed.
class LoopbackPort {
  public:
    explicit LoopbackPort(LoopbackKind kind);
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

} // namespace haldimere::testing

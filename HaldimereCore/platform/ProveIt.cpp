// ProveIt: one non-blocking TCP connect per target, bounded by poll().
#include "HaldimereCore/platform/ProveIt.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace haldimere {

namespace {

using Outcome = ConnectionAttempt::Outcome;

// Only the two permission errors mean the system itself refused.
Outcome refusalOrFailure(int errorNumber) {
    // The sandbox's socket filter answers EPERM; any other number, such as ECONNREFUSED or
    // ENETUNREACH, is reported as an ordinary network failure.
    if (errorNumber == EPERM || errorNumber == EACCES) return Outcome::blockedBySystem(errorNumber);
    return Outcome::failed(errorNumber);
}

// Seconds become whole milliseconds, rounded down and capped: 2.5 gives 2500, 0.0004 gives 0 (poll
// returns at once), NaN and negatives give 0, and anything beyond INT_MAX milliseconds gives
// INT_MAX.
int pollMilliseconds(double timeout) {
    // poll() waits forever on a negative value; keep the wait bounded whatever the caller passes.
    if (!(timeout > 0)) return 0;
    double ms = std::floor(timeout * 1000.0);
    return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Each call makes a fresh socket and closes it before returning on every path after it is created;
// waitMs bounds only the wait for a connect still in progress.
Outcome attempt(const ProveIt::Target& target, int waitMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return refusalOrFailure(errno);

    // Non-blocking, so that connect returns EINPROGRESS instead of waiting for the system's own
    // connect timeout.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target.port);
    Outcome outcome;
    // An unreadable address must not become 0.0.0.0, which Linux takes for this machine.
    if (::inet_pton(AF_INET, target.ip.c_str(), &address.sin_addr) != 1) {
        outcome = Outcome::failed(EINVAL);
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        outcome = Outcome::connected();
    } else if (errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        // Zero is the wait running out; a poll error is also reported as no answer.
        if (::poll(&entry, 1, waitMs) <= 0) {
            outcome = Outcome::timedOut();
        } else {
            // SO_ERROR holds the connect's deferred result: 0 means connected, EACCES becomes
            // blockedBySystem, and ECONNREFUSED becomes failed.
            int pending = 0;
            socklen_t length = sizeof pending;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
            outcome = pending == 0 ? Outcome::connected() : refusalOrFailure(pending);
        }
    } else {
        outcome = refusalOrFailure(errno);
    }
    ::close(fd);
    return outcome;
}

} // namespace

std::string ConnectionAttempt::plain() const {
    switch (outcome.kind) {
    case Outcome::Kind::blockedBySystem:
        return "Linux blocked this app from connecting to " + target +
               ". It has no network permission.";
    case Outcome::Kind::failed:
        return "Couldn't connect to " + target + " (" + std::strerror(outcome.errorNumber) +
               "). That's a network failure, not the system blocking the app.";
    case Outcome::Kind::timedOut:
        return "No answer from " + target + ".";
    case Outcome::Kind::connected:
        return "Connected to " + target + ". This build has network access.";
    }
    return {};
}

// Built once on the first call and kept for the program's lifetime, so the returned reference
// stays valid.
const std::vector<ProveIt::Target>& ProveIt::targets() {
    static const std::vector<Target> list{
        {"1.1.1.1:443 (Cloudflare DNS)", "1.1.1.1", 443},
        {"8.8.8.8:53 (Google Public DNS)", "8.8.8.8", 53},
    };
    return list;
}

std::vector<ConnectionAttempt> ProveIt::run(double timeout) {
    return run(timeout, targets());
}

// Targets run one after another, so the total wait can reach the number of targets times waitMs:
// two targets at 3 seconds each wait at most about 6 seconds.
std::vector<ConnectionAttempt> ProveIt::run(double timeout, const std::vector<Target>& targets) {
    const int waitMs = pollMilliseconds(timeout);
    std::vector<ConnectionAttempt> attempts;
    attempts.reserve(targets.size());
    for (const Target& target : targets)
        attempts.push_back({target.name, attempt(target, waitMs)});
    return attempts;
}

} // namespace haldimere

// ProveIt: the connection probe — tries to open TCP connections and reports, per target,
// whether the system refused, the network failed, nobody answered, or the connection was made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace haldimere {

struct ConnectionAttempt {
    struct Outcome {
        enum class Kind { blockedBySystem, failed, connected, timedOut };
        Kind kind = Kind::timedOut;
        std::int32_t errorNumber = 0; // only for blockedBySystem and failed

        static Outcome blockedBySystem(std::int32_t errorNumber) {
            return {Kind::blockedBySystem, errorNumber};
        }
        static Outcome failed(std::int32_t errorNumber) { return {Kind::failed, errorNumber}; }
        static Outcome connected() { return {Kind::connected, 0}; }
        static Outcome timedOut() { return {Kind::timedOut, 0}; }

        bool operator==(const Outcome&) const = default;
    };

    std::string target;
    Outcome outcome;

    // The sentence shown to the user for this attempt.
    std::string plain() const;

    bool operator==(const ConnectionAttempt&) const = default;
};

namespace ProveIt {

struct Target {
    std::string name; // the label shown to the user: address, ":" port, and the service's name
    std::string ip;   // IPv4, dotted decimal
    std::uint16_t port = 0;
};

// The two public servers the privacy view tries to reach.
const std::vector<Target>& targets();

// Tries each target in order with a non-blocking connect and a wait of at most `timeout`
// seconds per target; returns one attempt per target, in order. Never fails: every problem is an
// outcome. Blocks, so it must not run on the main thread.
std::vector<ConnectionAttempt> run(double timeout);
std::vector<ConnectionAttempt> run(double timeout, const std::vector<Target>& targets);

} // namespace ProveIt

} // namespace haldimere

// LaunchBroker: the small process that stays outside the desktop program's network sandbox and
// starts the model downloader on its behalf. The sandbox is inherited by every child, so the
// downloader, which needs the network, cannot be started from inside; the broker is forked first.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace haldimere::desktop {

struct LaunchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The broker moves through three states: running (forked by start(), reading requests), serving
// one request (validate, start the program detached, answer), and gone (the owner closed its end
// of the socket, or the owner died: the kernel's parent-death signal, or end of file on the
// socket). Nothing brings a gone broker back.
class LaunchBroker {
  public:
    // The fixed answer to every request that is not a well-formed install address.
    static constexpr const char* refusal = "Haldimere only starts Haldimere Models to install a "
                                           "listed model, and that request was not one.";

    // Forks the broker, which will start `program` with the install address as its only argument.
    // Call while the process has one thread and before the sandbox is applied. Throws LaunchError
    // when the socket pair or the fork fails.
    static std::unique_ptr<LaunchBroker> start(const std::filesystem::path& program);

    // The downloader installed beside the running program (or, in a build tree, in its own build
    // folder); the first candidate that exists, else the one beside the program.
    static std::filesystem::path downloaderBesideProgram();

    // True when `url` is "haldimere-models://get/" followed by an identifier of letters, digits,
    // '.', '_' and '-' (not "." or "..", and at most 200 characters).
    static bool isInstallRequest(std::string_view url);

    // Asks the broker to start the program with `url`. Returns once the program has been started
    // (or refused); throws LaunchError with the reason the user sees. Thread-safe enough for one
    // caller at a time: requests are answered in order on one socket.
    void open(std::string_view url);

    pid_t pid() const { return pid_; }

    // Closes the socket, which ends the broker, and reaps it.
    ~LaunchBroker();
    LaunchBroker(const LaunchBroker&) = delete;
    LaunchBroker& operator=(const LaunchBroker&) = delete;

  private:
    LaunchBroker(int socket, pid_t pid) : socket_(socket), pid_(pid) {}

    int socket_ = -1;
    pid_t pid_ = -1;
};

} // namespace haldimere::desktop

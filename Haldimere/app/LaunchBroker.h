// LaunchBroker: the small process that stays outside the desktop program's sandbox and does the
// two things the sandboxed program may not do itself: start the model downloader, which needs
// the network, and save a session record where the person chose. Every child of a sandboxed
// process inherits its sandbox, so the broker is forked first; it then runs the program's own
// file again under a name of its own, so that a search for the window's process by name finds
// the window and never the broker.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace haldimere::desktop {

struct LaunchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The broker moves through three states: running (started by start(), which returns once it has
// copied the downloader it will run), serving one request (validate, act, answer), and gone (the
// owner closed its end of the socket, or the owner died: the kernel's parent-death signal, or
// end of file on the socket). Nothing brings a gone broker back.
class LaunchBroker {
  public:
    // The fixed answer to every request that is not a well-formed install address.
    static constexpr const char* refusal = "Haldimere only starts Haldimere Models to install a "
                                           "listed model, and that request was not one.";
    static constexpr const char* stoppedText =
        "Haldimere's launcher has stopped. Quit and reopen Haldimere.";
    // The broker's process name and first argument: not the window's, so that
    // `pidof haldimere` names only windows.
    static constexpr const char* processName = "haldimere-launcher";

    // Starts the broker, which will start `program` with the install address as its only
    // argument. It copies `program` into sealed memory before this returns: a file changed or
    // replaced at that path afterwards is never what runs. Call while the process has one thread
    // and before the sandbox is applied. Throws LaunchError when the broker cannot be started.
    static std::unique_ptr<LaunchBroker> start(const std::filesystem::path& program);

    // The broker's own entry. The program's main() calls it first: when this process was started
    // as the broker it serves and never returns; otherwise it returns at once.
    static void serveIfAsked(int argc, char** argv);

    // The downloader installed beside the running program (or, in a build tree, in its own build
    // folder); the first candidate that exists, else the one beside the program.
    static std::filesystem::path downloaderBesideProgram();

    // True when `url` is "haldimere-models://get/" followed by an identifier of letters, digits,
    // '.', '_' and '-' (not "." or "..", and at most 200 characters).
    static bool isInstallRequest(std::string_view url);

    // Asks the broker to start the program with `url`. Returns once the program has been started
    // (or refused); throws LaunchError with the reason the user sees. Requests are answered one
    // at a time, in order, from any thread.
    void open(std::string_view url);

    // Asks the broker whether it would save a record as the file `path` (RecordFile::checkPlace).
    // Throws LaunchError with the reason the user sees when it would not.
    void checkRecordPlace(const std::string& path);

    // Asks the broker to save `bytes`, a session record, as the file `path`; RecordFile says
    // which paths and bytes it accepts. Throws LaunchError with the reason the user sees.
    void saveRecord(const std::string& path, std::string_view bytes);

    // A descriptor that becomes readable once the broker has ended (-1 where the kernel has no
    // process descriptors); the caller then calls reapIfEnded().
    int endedNotifier() const { return pidfd_; }

    // Collects the broker's exit status if it has ended, so it does not stay a zombie. True once
    // it has ended; every later request then fails with stoppedText.
    bool reapIfEnded();

    pid_t pid() const { return pid_; }

    // Closes the socket, which ends the broker, and reaps it.
    ~LaunchBroker();
    LaunchBroker(const LaunchBroker&) = delete;
    LaunchBroker& operator=(const LaunchBroker&) = delete;

  private:
    LaunchBroker(int socket, pid_t pid, int pidfd) : socket_(socket), pid_(pid), pidfd_(pidfd) {}

    // Sends one request (with `attached`, a descriptor, when not -1) and waits for "ok"; throws
    // LaunchError with the broker's sentence or stoppedText.
    void exchange(const std::string& request, int attached);

    int socket_ = -1;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::mutex requestMutex_; // one request and its answer at a time
    std::mutex reapMutex_;    // guards reaped_
    bool reaped_ = false;
};

} // namespace haldimere::desktop

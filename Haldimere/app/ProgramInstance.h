// One desktop program per user and library: the first start holds a lock in the library's folder
// and listens on a Unix socket at a short private path; a later start (from a menu, a terminal or
// the downloader's "Back to Haldimere") asks it to come to the front and ends, so one library
// never has two engines. Both are set up before the sandbox, which would forbid making them.
#pragma once

#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QSocketNotifier;

namespace haldimere::desktop {

// Neither claiming the library nor reaching the program that holds it worked; what() says so.
struct InstanceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ProgramInstance : public QObject {
    Q_OBJECT

  public:
    enum class Role {
        first,     // this program holds the library and answers later starts
        forwarded, // the program holding the library was asked to come forward; this one ends
    };

    // Takes the lock of `library` (made when missing), or asks the program that holds it to come
    // forward. Needs no event loop; call it while the process has one thread. `runtimeFolder`
    // is where the socket lives (see runtimeFolder()); without one no later start can be
    // answered. Throws InstanceError when the library cannot be locked, or is locked but its
    // holder does not answer within a few seconds.
    static std::unique_ptr<ProgramInstance>
    claim(const std::filesystem::path& library,
          const std::optional<std::filesystem::path>& runtimeFolder);

    // $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user's that only they
    // can enter; else /tmp/haldimere-<uid>, made private to this user. Absent when neither is.
    static std::optional<std::filesystem::path> runtimeFolder();

    // The socket's path for `library` beneath `runtimeFolder`: short, and the same for every
    // start that names the same library.
    static std::filesystem::path socketPath(const std::filesystem::path& library,
                                            const std::filesystem::path& runtimeFolder);

    ~ProgramInstance() override;
    Role role() const { return role_; }

    // Starts answering later starts from the event loop; call once the application exists.
    void serve();

  signals:
    // A later start of the same user asked for the window.
    void comeForward();

  private:
    ProgramInstance(Role role, int lock, int listener);
    void accept();

    Role role_;
    int lock_ = -1;
    int listener_ = -1;
    QSocketNotifier* listening_ = nullptr;
};

} // namespace haldimere::desktop

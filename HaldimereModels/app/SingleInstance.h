// One downloader at a time. The first program to start holds a lock in the shared models folder
// and listens on a socket; a later start (an install link opened while the window is up) hands
// its request to the first one and ends, so there is only ever one engine writing the folder.
// Requests are accepted only from processes of the same user.
//
// The socket lives where its path is always short enough for a Unix socket ($XDG_RUNTIME_DIR,
// else a folder of this user's own under /tmp), never in the models folder, whose path can be
// of any length. When the hand-over cannot be set up either way, the program refuses to run
// rather than start a second engine.
#pragma once

#include <QObject>
#include <QStringList>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

class QSocketNotifier;

namespace haldimere::downloader {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Role {
        first,     // this program serves the requests of later starts
        forwarded, // another program took the requests; this one should end
        refused,   // no hand-over could be had; this program must end with `refusal()`
    };

    // Claims the folder's lock and listens, or forwards `requests` to the program that holds
    // the lock. Needs no application object, so it runs before Qt and before the sandbox.
    explicit SingleInstance(const std::filesystem::path& folder, const QStringList& requests,
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    Role role() const { return role_; }
    // The sentence the user sees when the role is `refused`.
    const std::string& refusal() const { return refusal_; }

    // Starts taking requests on the event loop (once the application object exists).
    void serve();

    // The socket for the models folder `folder`: in $XDG_RUNTIME_DIR when it is this user's
    // private folder and the path fits, else in /tmp/haldimere-<uid>/, made 0700 when missing
    // and used only when it is this user's own private folder. Absent when neither will do.
    static std::optional<std::filesystem::path> socketPath(const std::filesystem::path& folder);

  signals:
    // An install request from a later start; the empty text asks only to show the window.
    void requestReceived(const QString& url);

  private:
    bool listen(const std::filesystem::path& socketPath, std::string& reason);
    bool forward(const std::filesystem::path& socketPath, const QStringList& requests);
    void accept();
    void read(int connection);
    void drop(int connection);

    Role role_ = Role::refused;
    std::string refusal_;
    int lock_ = -1;
    int listener_ = -1;
    QSocketNotifier* listening_ = nullptr;
    struct Pending {
        QSocketNotifier* notifier = nullptr;
        std::string received;
    };
    std::map<int, Pending> connections_;
};

} // namespace haldimere::downloader

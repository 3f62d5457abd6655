// One downloader at a time. The first program to start holds a lock in the shared models folder
// and listens on a socket beside it; a later start (an install link opened while the window is
// up) hands its request to the first one and ends, so there is only ever one engine writing the
// folder. Requests are accepted only from processes of the same user.
#pragma once

#include <QObject>
#include <QStringList>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;

namespace haldimere::downloader {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Role {
        first,     // this program serves the requests of later starts
        forwarded, // another program took the requests; this one should end
        alone,     // no lock or socket could be had; this program runs on its own
    };

    // Claims the folder's lock, or forwards `requests` to the program that holds it.
    explicit SingleInstance(const std::filesystem::path& folder, const QStringList& requests,
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    Role role() const { return role_; }

  signals:
    // An install request from a later start; the empty text asks only to show the window.
    void requestReceived(const QString& url);

  private:
    void listen(const std::string& socketPath);
    bool forward(const std::string& socketPath, const QStringList& requests);
    void accept();
    void read(int connection);
    void drop(int connection);

    Role role_ = Role::alone;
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

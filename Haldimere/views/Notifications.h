// The program's in-program notifications: menu commands and a few buttons post a name here, and
// the main window, which listens, answers it. One object serves the whole process.
#pragma once

#include <QObject>
#include <QString>

namespace haldimere::desktop {

class Notifications : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* newMatterName = "haldimere.newMatter";
    static constexpr const char* exportRecordName = "haldimere.exportRecord";
    static constexpr const char* showPrivacyName = "haldimere.showPrivacy";
    static constexpr const char* showModelName = "haldimere.showModel";

    // The process-wide centre, made on first use; use it only on the main thread.
    static Notifications& center();

    // Posts a notification by name; a name that is not one of the four has no effect.
    void post(const QString& name);

  signals:
    void newMatter();
    void exportRecord();
    void showPrivacy();
    void showModel();
    // Every post, by name, for observers that listen to several names at once.
    void posted(const QString& name);

  private:
    Notifications() = default;
};

} // namespace haldimere::desktop

// The process-wide notification centre: one signal per name, emitted on the main thread.
#include "Haldimere/views/Notifications.h"

namespace haldimere::desktop {

Notifications& Notifications::center() {
    static Notifications* instance = new Notifications;
    return *instance;
}

void Notifications::post(const QString& name) {
    if (name == QLatin1String(newMatterName))
        emit newMatter();
    else if (name == QLatin1String(exportRecordName))
        emit exportRecord();
    else if (name == QLatin1String(showPrivacyName))
        emit showPrivacy();
    else if (name == QLatin1String(showModelName))
        emit showModel();
    else
        return;
    emit posted(name);
}

} // namespace haldimere::desktop

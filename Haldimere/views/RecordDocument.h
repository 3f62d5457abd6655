// The last exported session record: the bytes exactly as AppModel built and wrote them.
#pragma once

#include <QByteArray>
#include <QString>

namespace haldimere::desktop {

struct RecordDocument {
    QByteArray data;

    // The file's contents; empty bytes when the file cannot be read.
    static RecordDocument read(const QString& path);

    static constexpr const char* defaultFileName = "haldimere-session-record.json";
};

} // namespace haldimere::desktop

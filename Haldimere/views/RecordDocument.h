// The session record handed to the save dialog: the bytes exactly as AppModel built them,
// written to the chosen file whole or not at all.
#pragma once

#include <QByteArray>
#include <QString>

namespace haldimere::desktop {

struct RecordDocument {
    QByteArray data;

    // The file's contents; empty bytes when the file cannot be read.
    static RecordDocument read(const QString& path);
    // Writes `data` unchanged through a temporary file that replaces `path` only when complete.
    // Throws std::runtime_error with the sentence the user sees.
    void write(const QString& path) const;

    static constexpr const char* defaultFileName = "haldimere-session-record.json";
};

} // namespace haldimere::desktop

// FileRecordWriter: QSaveFile does the temporary file and the rename.
#include "Haldimere/state/FileRecordWriter.h"

#include <QSaveFile>

namespace haldimere::desktop {

void FileRecordWriter::write(const std::filesystem::path& path, const std::string& bytes) {
    QSaveFile file(QString::fromStdString(path.string()));
    const auto size = static_cast<qint64>(bytes.size());
    // The checks stop at the first failure, and a short write also fails; QSaveFile then discards
    // its temporary file, leaving any earlier file at `path` untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), size) != size ||
        !file.commit())
        throw RecordWriteError("Couldn't save the session record: " +
                               file.errorString().toStdString());
}

} // namespace haldimere::desktop

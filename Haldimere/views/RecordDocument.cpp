// RecordDocument: QSaveFile keeps an earlier record intact when a write fails half-way.
#include "Haldimere/views/RecordDocument.h"

#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace haldimere::desktop {

RecordDocument RecordDocument::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return {file.readAll()};
}

void RecordDocument::write(const QString& path) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw std::runtime_error("Couldn't save the session record: " +
                                 file.errorString().toStdString());
}

} // namespace haldimere::desktop

// RecordDocument: reading a record back, as the tests and a person checking a file do.
#include "Haldimere/views/RecordDocument.h"

#include <QFile>

namespace haldimere::desktop {

RecordDocument RecordDocument::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return {file.readAll()};
}

} // namespace haldimere::desktop

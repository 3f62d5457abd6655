// The sheets' Done button (see DoneButton.h).
#include "Haldimere/views/DoneButton.h"

#include <QDialog>

namespace haldimere::desktop {

DoneButton::DoneButton(QDialog* sheet) : QPushButton(QStringLiteral("Done"), sheet) {
    setObjectName(QStringLiteral("doneButton"));
    setDefault(true);
    connect(this, &QPushButton::clicked, sheet, &QDialog::accept);
}

} // namespace haldimere::desktop

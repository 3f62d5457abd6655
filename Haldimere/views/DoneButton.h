// The Done button at the top of the program's sheets: the default button, which closes the sheet
// it belongs to by accepting it, so Return and a click do the same everywhere.
#pragma once

#include <QPushButton>

class QDialog;

namespace haldimere::desktop {

class DoneButton : public QPushButton {
    Q_OBJECT

  public:
    explicit DoneButton(QDialog* sheet);
};

} // namespace haldimere::desktop

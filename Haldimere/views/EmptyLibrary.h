// The placeholder of the main window's detail column when no matter is selected: the logo, what
// the program is for, and a button that asks for a new matter's name.
#pragma once

#include <QWidget>

namespace haldimere::desktop {

class EmptyLibrary : public QWidget {
    Q_OBJECT

  public:
    explicit EmptyLibrary(QWidget* parent = nullptr);

  signals:
    // The New Matter button was pressed: the main window opens its New matter alert.
    void naming();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void restyle();
};

} // namespace haldimere::desktop

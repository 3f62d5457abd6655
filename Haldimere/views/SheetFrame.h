// How the program's sheets and alerts sit on the desktop: window-modal dialogs attached to the
// main window, with a title and a close button but no minimise or maximise, centred on the
// window that owns them and kept on its screen.
#pragma once

class QDialog;

namespace haldimere::desktop {

class SheetFrame {
  public:
    // Sets the dialog's window flags and modality, and centres it on its owner's window each
    // time it is shown. The dialog must have a parent widget inside the owning window.
    static void attach(QDialog& dialog);
};

} // namespace haldimere::desktop

// The placement is done on every show, once the dialog has its size. Qt centres a dialog too, but
// hands that position to the window manager as a mere suggestion, which many replace with their
// own placement; a position set here is an explicit one, which they keep.
#include "Haldimere/views/SheetFrame.h"

#include <QDialog>
#include <QEvent>
#include <QScreen>

#include <algorithm>

namespace haldimere::desktop {

namespace {

QMargins decorationOf(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect inside = window.geometry();
    return {inside.left() - frame.left(), inside.top() - frame.top(),
            frame.right() - inside.right(), frame.bottom() - inside.bottom()};
}

class Placement : public QObject {
  public:
    explicit Placement(QDialog& dialog) : QObject(&dialog), dialog_(dialog) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &dialog_ && event->type() == QEvent::Show) centre();
        return false;
    }

  private:
    void centre() {
        QWidget* parent = dialog_.parentWidget();
        QWidget* owner = parent ? parent->window() : nullptr;
        if (!owner || !owner->isVisible() || owner->isMinimized()) return;
        const QRect ownerFrame = owner->frameGeometry();
        // A dialog shown for the first time has no decoration yet; the owner's is the best
        // estimate of it, since the same window manager draws both.
        const QMargins decoration =
            decorationOf(dialog_) == QMargins() ? decorationOf(*owner) : decorationOf(dialog_);
        const QSize inside = dialog_.size();
        const QSize outside = inside.grownBy(decoration);
        QPoint frameTopLeft =
            ownerFrame.center() - QPoint(outside.width() / 2, outside.height() / 2) + QPoint(1, 1);
        if (QScreen* screen = owner->screen()) {
            const QRect available = screen->availableGeometry();
            frameTopLeft.setX(
                std::clamp(frameTopLeft.x(), available.left(),
                           std::max(available.left(), available.right() + 1 - outside.width())));
            frameTopLeft.setY(
                std::clamp(frameTopLeft.y(), available.top(),
                           std::max(available.top(), available.bottom() + 1 - outside.height())));
        }
        dialog_.setGeometry(
            QRect(frameTopLeft + QPoint(decoration.left(), decoration.top()), inside));
    }

    QDialog& dialog_;
};

} // namespace

void SheetFrame::attach(QDialog& dialog) {
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.installEventFilter(new Placement(dialog));
}

} // namespace haldimere::desktop

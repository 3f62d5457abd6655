// Qt turns the Menu key into a context-menu event for the focused widget but knows nothing of
// Shift+F10 here; both end in the same place, under the current row rather than at the pointer.
#include "Haldimere/views/ListMenuKeys.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QListWidget>
#include <QShortcut>

namespace haldimere::desktop {

ListMenuKeys::ListMenuKeys(QAbstractItemView& view, Open open)
    : QObject(&view), view_(view), open_(std::move(open)) {
    view_.installEventFilter(this);
    auto* shortcut = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), &view_);
    shortcut->setContext(Qt::WidgetShortcut);
    connect(shortcut, &QShortcut::activated, this, &ListMenuKeys::openForCurrentRow);
}

void ListMenuKeys::attach(
    QListWidget& list,
    std::function<void(const QListWidgetItem* item, const QPoint& global)> open) {
    list.setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(&list, &QWidget::customContextMenuRequested, &list,
                     [&list, open](const QPoint& at) {
                         open(list.itemAt(at), list.viewport()->mapToGlobal(at));
                     });
    new ListMenuKeys(list, [&list, open](const QModelIndex& row, const QPoint& global) {
        open(list.item(row.row()), global);
    });
}

void ListMenuKeys::openForCurrentRow() {
    const QModelIndex row = view_.currentIndex();
    if (!row.isValid()) return;
    view_.scrollTo(row);
    const QRect place = view_.visualRect(row);
    open_(row, view_.viewport()->mapToGlobal(
                   QPoint(place.left() + place.height() / 2, place.center().y())));
}

bool ListMenuKeys::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &view_ && event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        openForCurrentRow();
        return true;
    }
    return false;
}

} // namespace haldimere::desktop

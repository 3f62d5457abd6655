// The keyboard's ways to a list row's context menu, as on the Linux desktops: the Menu key and
// Shift+F10 open the menu of the current row, placed at that row.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QPoint>

#include <functional>

class QAbstractItemView;
class QListWidget;
class QListWidgetItem;

namespace haldimere::desktop {

class ListMenuKeys : public QObject {
    Q_OBJECT

  public:
    // `open` receives the current row and the menu's position on the screen. The mouse's own
    // context menus stay with the view.
    using Open = std::function<void(const QModelIndex& row, const QPoint& global)>;

    ListMenuKeys(QAbstractItemView& view, Open open);

    // Both ways to a list's row menus: the pointer's (at the pointer, for the row under it, or
    // none) and the keyboard's (at the current row). `open` receives the row and the position.
    static void attach(QListWidget& list,
                       std::function<void(const QListWidgetItem* item, const QPoint& global)> open);

    // Opens the current row's menu; nothing when there is no current row.
    void openForCurrentRow();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QAbstractItemView& view_;
    Open open_;
};

} // namespace haldimere::desktop

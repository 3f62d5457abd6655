// The keyboard's ways to a list row's context menu, as on the Linux desktops: the Menu key and
// Shift+F10 open the menu of the current row, placed at that row.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QPoint>

#include <functional>

class QAbstractItemView;

namespace haldimere::desktop {

class ListMenuKeys : public QObject {
    Q_OBJECT

  public:
    // `open` receives the current row and the menu's position on the screen. The mouse's own
    // context menus stay with the view.
    using Open = std::function<void(const QModelIndex& row, const QPoint& global)>;

    ListMenuKeys(QAbstractItemView& view, Open open);

    // Opens the current row's menu; nothing when there is no current row.
    void openForCurrentRow();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QAbstractItemView& view_;
    Open open_;
};

} // namespace haldimere::desktop

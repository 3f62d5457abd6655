// Draws one row of the documents list: the document's name on at most two lines, then its
// caption ("3 pages", "1 section") in the caption font and secondary colour.
#pragma once

#include <QStyledItemDelegate>

namespace haldimere::desktop {

class DocumentRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    // The caption line of a row, under Qt::UserRole.
    static constexpr int captionRole = Qt::UserRole;
    // The document's id, under Qt::UserRole + 1.
    static constexpr int idRole = Qt::UserRole + 1;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The name's lines at a width: at most two, the second elided when the name is longer.
    static QStringList nameLines(const QString& name, const QFont& font, int width);
};

} // namespace haldimere::desktop

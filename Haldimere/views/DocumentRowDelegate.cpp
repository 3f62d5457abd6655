// Rows are measured and drawn with the same line breaking, so a long name wraps to two lines
// and is elided on the second rather than cut or overlapping the caption.
#include "Haldimere/views/DocumentRowDelegate.h"

#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/FocusRing.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QTextLayout>

namespace haldimere::desktop {

namespace {
// Every padding goes through Appearance::length, and both sizeHint and paint read the same three
// helpers, so a measured row and a drawn row always agree on where text starts and ends.
int horizontalPadding() {
    return Appearance::length(12);
}
int verticalPadding() {
    return Appearance::length(7);
}
int lineGap() {
    return Appearance::length(2);
}

// Measures against the view's viewport, not the item's rectangle, so a row's height follows the
// list's current width after a resize; without a view the option's own rectangle is used.
int rowWidth(const QStyleOptionViewItem& option) {
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}
} // namespace

QStringList DocumentRowDelegate::nameLines(const QString& name, const QFont& font, int width) {
    QStringList lines;
    QTextLayout layout(name, font);
    QTextOption wrapping;
    // Breaking anywhere as a fallback lets a name with no spaces, such as a long file name, still
    // wrap instead of running past the row.
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrapping);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // When a second line exists, it gets all remaining text from its start offset, elided to
        // the width, and the loop stops, so the list never holds more than two entries.
        if (lines.size() == 1) {
            // The second line takes the rest of the name, elided when it does not fit.
            lines << QFontMetrics(font).elidedText(name.mid(line.textStart()), Qt::ElideRight,
                                                   width);
            break;
        }
        lines << name.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // An empty name still yields one empty line, so the row keeps room for one name line above the
    // caption.
    if (lines.isEmpty()) lines << QString();
    return lines;
}

QSize DocumentRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    const QFont nameFont = Appearance::font(TextStyle::body);
    const QFont captionFont = Appearance::font(TextStyle::caption);
    // The width is held at 40 or more so a very narrow view still lays text out. The height adds
    // one lineSpacing per name line, so a wrapped name makes a taller row than a one-line name.
    const int width = std::max(40, rowWidth(option) - 2 * horizontalPadding());
    const auto lines = nameLines(index.data(Qt::DisplayRole).toString(), nameFont, width);
    const int height = verticalPadding() +
                       static_cast<int>(lines.size()) * QFontMetrics(nameFont).lineSpacing() +
                       lineGap() + QFontMetrics(captionFont).height() + verticalPadding();
    return {rowWidth(option), height};
}

void DocumentRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    painter->save();
    if (option.state & QStyle::State_MouseOver)
        painter->fillRect(option.rect, Appearance::quaternaryFill(option.palette));
    const QFont nameFont = Appearance::font(TextStyle::body);
    const QFont captionFont = Appearance::font(TextStyle::caption);
    const int width = option.rect.width() - 2 * horizontalPadding();
    const int x = option.rect.left() + horizontalPadding();
    int y = option.rect.top() + verticalPadding();

    painter->setFont(nameFont);
    painter->setPen(option.palette.color(QPalette::WindowText));
    const QFontMetrics nameMetrics(nameFont);
    // Uses the same font and padded width as sizeHint, so the drawn lines fill exactly the height
    // measured for them.
    for (const QString& line : nameLines(index.data(Qt::DisplayRole).toString(), nameFont, width)) {
        painter->drawText(QRect(x, y, width, nameMetrics.lineSpacing()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += nameMetrics.lineSpacing();
    }
    y += lineGap();
    painter->setFont(captionFont);
    painter->setPen(Appearance::secondary(option.palette));
    painter->drawText(QRect(x, y, width, QFontMetrics(captionFont).height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(captionRole).toString());
    // Drawn last, after the hover fill and both texts, so the ring sits on top; the small inset
    // keeps it off the row's edges.
    if (option.state & QStyle::State_HasFocus)
        FocusRing::paint(*painter, option.rect.adjusted(2, 1, -2, -1), 6, option.palette);
    painter->restore();
}

} // namespace haldimere::desktop

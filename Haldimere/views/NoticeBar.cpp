// NoticeBar: an overlay child of the main window's content, kept out of the layout so it floats
// over the bottom of the window instead of pushing the matter view up.
#include "Haldimere/views/NoticeBar.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/SystemSymbol.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace haldimere::desktop {

NoticeBar::NoticeBar(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
    setObjectName("noticeBar");
    auto* row = new QHBoxLayout(this);
    // The outer 16 is transparent; the panel is drawn inside it with 12 of its own.
    row->setContentsMargins(outerPadding + 12, outerPadding + 12, outerPadding + 12,
                            outerPadding + 12);
    row->setSpacing(10);
    icon_ = new QLabel(this);
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_ = new QLabel(this);
    text_->setObjectName("noticeText");
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setFont(Appearance::font(TextStyle::callout));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(text_, 1);
    close_ = new QToolButton(this);
    close_->setObjectName("closeNotice");
    close_->setAutoRaise(true);
    close_->setToolTip("Close");
    close_->setIconSize(QSize(12, 12));
    connect(close_, &QToolButton::clicked, this, [this] { app_.setNotice(std::nullopt); });
    row->addWidget(close_, 0, Qt::AlignTop);
    connect(&app_, &AppModel::noticeChanged, this, &NoticeBar::showNotice);
    changeEvent(nullptr);
    showNotice();
}

void NoticeBar::showNotice() {
    const auto& notice = app_.notice();
    if (!notice) {
        hide();
        return;
    }
    text_->setText(QString::fromStdString(*notice));
    place();
    show();
    raise();
}

void NoticeBar::place() {
    QWidget* owner = parentWidget();
    if (!owner) return;
    int width = std::min(maximumWidth, owner->width());
    int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                               : layout()->totalSizeHint().height();
    setGeometry((owner->width() - width) / 2, owner->height() - height, width, height);
}

void NoticeBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF panel =
        QRectF(rect()).adjusted(outerPadding, outerPadding, -outerPadding, -outerPadding);
    // A material-like panel: the window colour, nearly opaque, with a hairline and a soft shadow.
    QColor base = palette().color(QPalette::Window);
    bool dark = Appearance::isDark(palette());
    for (int i = 1; i <= 4; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, dark ? 26 : 10));
        p.drawRoundedRect(panel.adjusted(-i, -i + 2, i, i + 2), 10 + i, 10 + i);
    }
    p.setBrush(Appearance::withOpacity(dark ? base.lighter(125) : base.lighter(104), 0.97));
    p.setPen(QPen(Appearance::withOpacity(palette().color(QPalette::WindowText), 0.14), 1));
    p.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

void NoticeBar::changeEvent(QEvent* event) {
    if (event) QWidget::changeEvent(event);
    if (!event || event->type() == QEvent::PaletteChange) {
        QColor ink = palette().color(QPalette::WindowText);
        icon_->setPixmap(SystemSymbol::pixmap("info.circle", ink, 16, devicePixelRatioF()));
        close_->setIcon(SystemSymbol::icon("xmark", Appearance::secondary(palette())));
    }
}

} // namespace haldimere::desktop

// NoticeBar: a row of the main window's layout below the matter view; it takes no room while
// there is no notice, and pushes the matter view up rather than covering its question field.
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
    // The bar spans the window; the panel inside it is centred and at most 640 wide.
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(Appearance::margins(outerPadding));
    outer->setSpacing(0);
    panel_ = new QWidget(this);
    panel_->setObjectName("noticePanel");
    panel_->setMaximumWidth(Appearance::length(maximumWidth));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    panel_->setSizePolicy(policy);
    outer->addWidget(panel_);
    auto* row = new QHBoxLayout(panel_);
    row->setContentsMargins(Appearance::margins(12));
    row->setSpacing(Appearance::length(10));
    icon_ = new QLabel(panel_);
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_ = new QLabel(panel_);
    text_->setObjectName("noticeText");
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setFont(Appearance::font(TextStyle::callout));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(text_, 1);
    close_ = new QToolButton(panel_);
    close_->setObjectName("closeNotice");
    close_->setAutoRaise(true);
    close_->setToolTip("Close");
    const int closeSize = Appearance::length(12);
    close_->setIconSize(QSize(closeSize, closeSize));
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
    show();
}

void NoticeBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF panel = QRectF(panel_->geometry());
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
        icon_->setPixmap(
            SystemSymbol::pixmap("info.circle", ink, Appearance::length(16), devicePixelRatioF()));
        close_->setIcon(SystemSymbol::icon("xmark", Appearance::secondary(palette())));
    }
}

} // namespace haldimere::desktop

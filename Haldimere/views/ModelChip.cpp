// ModelChip: painted by hand so the spinner, the dot, the name and the badge sit on one line at
// the toolbar's height; the text is also the button's text, for screen readers and tests.
#include "Haldimere/views/ModelChip.h"

#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/FocusRing.h"
#include "Haldimere/views/StatusColors.h"
#include "Haldimere/views/SystemSymbol.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace haldimere::desktop {

namespace {

// The chip's measures follow the application font, so that it grows with the desktop's text.
int spacing() {
    return Appearance::length(6);
}
int padding() {
    return Appearance::length(8);
}
int indicator() {
    return Appearance::length(14);
}
int dot() {
    return Appearance::length(7);
}
// The same text is painted in the badge and appended to the accessible name, so the two never
// differ.
const char* unlistedText = "unlisted";

QFont badgeFont() {
    return Appearance::font(TextStyle::caption2);
}

// The badge is its text plus 5 units on each side; sizeHint and paintEvent both call this, so the
// badge that is painted matches the width reserved for it.
int badgeWidth() {
    return QFontMetrics(badgeFont()).horizontalAdvance(unlistedText) + 2 * Appearance::length(5);
}

} // namespace

ModelChip::ModelChip(QWidget* parent) : QAbstractButton(parent) {
    setObjectName("modelChip");
    setFont(Appearance::font(TextStyle::callout));
    setCursor(Qt::PointingHandCursor);
    // Like the toolbar's other buttons: reached with Tab, not taken by a click, so the keyboard
    // stays where the person was typing.
    setFocusPolicy(Qt::TabFocus);
    setToolTip("The model that answers. It runs on this computer.");
    // Twelve steps of 80 ms make one turn of the spinner every 960 ms.
    spin_.setInterval(80);
    connect(&spin_, &QTimer::timeout, this, [this] {
        spinStep_ = (spinStep_ + 1) % 12;
        update();
    });
    // Starting in the none state means the text, accessible name and timer are set before the chip
    // is first shown.
    setState(ModelState::none());
}

QString ModelChip::title(const ModelState& state) {
    switch (state.is) {
    case ModelState::Case::checking:
        // Flooring keeps the text at 99% until the fraction really reaches 1, instead of rounding
        // 0.996 up to 100%.
        return QString("Checking model %1%")
            .arg(static_cast<int>(std::floor(state.fraction * 100)));
    case ModelState::Case::loading:
        return "Loading " + QString::fromStdString(state.text);
    case ModelState::Case::ready:
        // The ready case reads state.check without a test; it shows the listed release's name, or
        // the folder's name for an unlisted model.
        return QString::fromStdString(state.check->listed ? state.check->listed->name
                                                          : state.check->folderName);
    case ModelState::Case::failed:
        return "Model problem";
    case ModelState::Case::none:
        break;
    }
    return "Choose a model";
}

bool ModelChip::showsUnlistedBadge(const ModelState& state) {
    return state.isReady() && !state.check->listed;
}

void ModelChip::setState(const ModelState& state) {
    state_ = state;
    setText(title(state_));
    // Exposes the case's integer value as a dynamic property on the widget.
    setProperty("state", QString::number(static_cast<int>(state_.is)));
    setAccessibleName(text() + (showsUnlistedBadge(state_) ? QString(", ") + unlistedText : ""));
    // Restarting a running QTimer would push its next tick back, so each new percentage while
    // checking would stall the spinner; it is started only when idle.
    if (spinning() && !spin_.isActive()) spin_.start();
    if (!spinning()) spin_.stop();
    // The text and the badge change the width sizeHint reports, so the layout is asked to measure
    // again.
    updateGeometry();
    update();
}

bool ModelChip::spinning() const {
    return state_.isChecking() || state_.isLoading();
}

int ModelChip::leadingWidth() const {
    // Ready shows only the 7-unit dot; every other state reserves the 14-unit indicator, so the
    // name sits closer to the dot.
    return state_.isReady() ? dot() : indicator();
}

QSize ModelChip::sizeHint() const {
    QFontMetrics metrics(font());
    int width =
        padding() + leadingWidth() + spacing() + metrics.horizontalAdvance(text()) + padding();
    if (showsUnlistedBadge(state_)) width += spacing() + badgeWidth();
    // The height is the taller of a text line and the indicator, plus 12 units shared above and
    // below.
    return {width, std::max(metrics.height(), indicator()) + Appearance::length(12)};
}

void ModelChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    // The half-pixel inset puts the antialiased edges of the rounded rect on pixel centres.
    QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (hovered_ || isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(
            Appearance::withOpacity(pal.color(QPalette::WindowText), isDown() ? 0.16 : 0.08));
        p.drawRoundedRect(frame, 6, 6);
    }
    if (hasFocus()) FocusRing::paint(p, rect(), Appearance::length(6), pal);
    // These locals shadow the helper functions of the same name, so the helpers are reached
    // through the namespace.
    const int indicator = haldimere::desktop::indicator();
    const int spacing = haldimere::desktop::spacing();
    int x = padding();
    const int middle = height() / 2;
    QColor textColour = pal.color(QPalette::WindowText);
    switch (state_.is) {
    case ModelState::Case::checking:
    case ModelState::Case::loading: {
        // A small spinner of twelve spokes, the leading one darkest.
        QPointF centre(x + indicator / 2.0, middle);
        for (int i = 0; i < 12; ++i) {
            double angle = (i * 30.0) * M_PI / 180.0;
            // fade counts how many steps spoke i lies after the leading spoke, out of 12. With
            // spinStep_ = 3, spoke 3 has opacity 1.0, spoke 4 about 0.94, and spoke 2, the one
            // just behind, about 0.31.
            double fade = ((i - spinStep_ + 12) % 12) / 12.0;
            p.setPen(QPen(Appearance::withOpacity(textColour, 0.25 + 0.75 * (1.0 - fade)), 1.6,
                          Qt::SolidLine, Qt::RoundCap));
            // Each spoke runs from 23% to 44% of the indicator's size out from the centre; (sin,
            // −cos) puts angle 0 at the top and turns clockwise.
            p.drawLine(centre + QPointF(std::sin(angle), -std::cos(angle)) * indicator * 0.23,
                       centre + QPointF(std::sin(angle), -std::cos(angle)) * indicator * 0.44);
        }
        break;
    }
    case ModelState::Case::ready:
        p.setPen(Qt::NoPen);
        p.setBrush(StatusColors::green(pal));
        p.drawEllipse(QRectF(x, middle - dot() / 2.0, dot(), dot()));
        break;
    case ModelState::Case::failed:
        p.drawPixmap(x, middle - indicator / 2,
                     SystemSymbol::pixmap("exclamationmark.triangle", Appearance::orange(pal),
                                          indicator, devicePixelRatioF()));
        break;
    case ModelState::Case::none:
        p.drawPixmap(x, middle - indicator / 2,
                     SystemSymbol::pixmap("cpu", textColour, indicator, devicePixelRatioF()));
        break;
    }
    // Advancing by leadingWidth, as sizeHint does, keeps the painted text where the width was
    // measured.
    x += leadingWidth() + spacing;
    p.setPen(textColour);
    p.setFont(font());
    QFontMetrics metrics(font());
    int textWidth = metrics.horizontalAdvance(text());
    // The extra pixel keeps the last glyph from being clipped when its advance rounds down.
    p.drawText(QRect(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    x += textWidth;
    if (showsUnlistedBadge(state_)) {
        x += spacing;
        QFontMetrics badgeMetrics(badgeFont());
        // The badge is two pixels taller than a caption line and centred on the chip's middle.
        QRectF badge(x, middle - badgeMetrics.height() / 2.0 - 1, badgeWidth(),
                     badgeMetrics.height() + 2);
        p.setPen(Qt::NoPen);
        QColor orange = Appearance::orange(pal);
        p.setBrush(Appearance::withOpacity(orange, 0.25));
        // A radius of half the height gives the badge round ends.
        p.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
        p.setPen(textColour);
        p.setFont(badgeFont());
        p.drawText(badge, Qt::AlignCenter, unlistedText);
    }
}

void ModelChip::enterEvent(QEnterEvent* event) {
    // hovered_ only decides whether paintEvent draws the light background fill.
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ModelChip::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

} // namespace haldimere::desktop

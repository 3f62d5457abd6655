// The accent colour's two forms and its live switch, the logo's geometry, and the four
// in-program notifications.
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/MereMark.h"
#include "Haldimere/views/Notifications.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QStyle>
#include <gtest/gtest.h>

#include <cmath>

using namespace haldimere::desktop;

namespace {

QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(40, 40, 42));
    palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
    palette.setColor(QPalette::Base, QColor(30, 30, 32));
    palette.setColor(QPalette::Text, QColor(235, 235, 235));
    return palette;
}

// Restores the application palette when a test ends.
struct PaletteGuard {
    QPalette saved = QApplication::palette();
    ~PaletteGuard() { QApplication::setPalette(saved); }
};

QImage drawMark(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    MereMark::paint(painter, QRectF(0, 0, width, height), Qt::black);
    return image;
}

} // namespace

TEST(AccentColour, FormsFollowTheAppearance) {
    PaletteGuard guard;
    const QColor lightForm = QColor::fromRgbF(0.12f, 0.34f, 0.26f);
    const QColor darkForm = QColor::fromRgbF(0.45f, 0.76f, 0.62f);
    EXPECT_EQ(MereColor::lightAppearance(), lightForm);
    EXPECT_EQ(MereColor::darkAppearance(), darkForm);
    EXPECT_EQ(MereColor::forPalette(darkPalette()), darkForm);
    EXPECT_EQ(MereColor::forPalette(QApplication::style()->standardPalette()), lightForm);
    EXPECT_NEAR(MereColor::current(0.25).alphaF(), 0.25, 0.001);

    QApplication::setPalette(darkPalette());
    EXPECT_EQ(MereColor::current(), darkForm);
    QApplication::setPalette(QApplication::style()->standardPalette());
    EXPECT_EQ(MereColor::current(), lightForm);
}

TEST(AccentColour, SwitchingTheAppearanceRecoloursAMarkLive) {
    PaletteGuard guard;
    QApplication::setPalette(QApplication::style()->standardPalette());
    MereMark mark;
    mark.resize(64, 64);
    mark.show();
    QApplication::processEvents();
    // A point on the outer ring.
    const QPoint ring(6, 32);
    EXPECT_EQ(mark.grab().toImage().pixelColor(ring).rgb(), MereColor::lightAppearance().rgb());
    QApplication::setPalette(darkPalette());
    // A window hears of the new application palette through a posted event.
    QApplication::processEvents();
    EXPECT_EQ(mark.grab().toImage().pixelColor(ring).rgb(), MereColor::darkAppearance().rgb());
}

TEST(AccentColour, TintedPaletteCarriesTheAccentWithLegibleTextAndPlainTooltips) {
    // A palette whose selection is a stock blue and whose tooltips are pale yellow.
    QPalette stock = QApplication::style()->standardPalette();
    stock.setColor(QPalette::Highlight, QColor(48, 140, 198));
    stock.setColor(QPalette::ToolTipBase, QColor(255, 255, 220));
    for (const QPalette& base : {stock, darkPalette()}) {
        const QPalette tinted = MereColor::tinted(base);
        const QColor accent = MereColor::forPalette(base);
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            EXPECT_EQ(tinted.color(group, QPalette::Highlight), accent);
            EXPECT_EQ(tinted.color(group, QPalette::Link), accent);
            EXPECT_EQ(tinted.color(group, QPalette::ToolTipBase),
                      base.color(group, QPalette::Window));
            EXPECT_EQ(tinted.color(group, QPalette::ToolTipText),
                      base.color(group, QPalette::WindowText));
            // Selected text stands out from the accent: a lightness gap of at least half.
            EXPECT_GT(std::abs(tinted.color(group, QPalette::HighlightedText).lightnessF() -
                               accent.lightnessF()),
                      0.5);
        }
        // The window's own colours are left as the desktop gave them.
        EXPECT_EQ(tinted.color(QPalette::Window), base.color(QPalette::Window));
        EXPECT_EQ(tinted.color(QPalette::Text), base.color(QPalette::Text));
    }
}

TEST(LogoMark, FillsItsRingsCornersAndBarsOnTheGrid) {
    // At 512 × 512 one unit is one pixel; each row is the centre of a pixel and whether it is
    // inked.
    const QImage image = drawMark(512, 512);
    struct Case {
        int x, y;
        bool inked;
        const char* where;
    };
    const Case cases[] = {
        {2, 2, false, "outside the corner block"},
        {4, 4, true, "corner block, 3u beyond the ring"},
        {28, 256, true, "outer ring"},
        {75, 256, false, "just inside the outer ring's hole"},
        {100, 256, false, "between the rings"},
        {130, 256, true, "inner ring"},
        {162, 256, false, "inside the inner ring"},
        {210, 233, true, "upper bar"},
        {310, 240, false, "right of the upper bar"},
        {265, 275, true, "lower bar"},
        {280, 275, false, "right of the lower bar"},
        {256, 256, false, "between the bars"},
        {506, 506, true, "bottom-right corner block"},
        {510, 510, false, "outside the bottom-right block"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qAlpha(image.pixel(c.x, c.y)) > 128, c.inked) << c.where;
}

TEST(LogoMark, KeepsItsSquareCentredInAWideFrame) {
    // 64 × 28: drawn 28 × 28 centred, so nothing left of x = 18 or right of x = 46.
    const QImage image = drawMark(64, 28);
    for (int y = 0; y < 28; ++y) {
        EXPECT_EQ(qAlpha(image.pixel(17, y)), 0);
        EXPECT_EQ(qAlpha(image.pixel(46, y)), 0);
    }
    EXPECT_GT(qAlpha(image.pixel(19, 14)), 128); // the outer ring's left side
    // In 64 × 64 the unit is 0.125: the outer ring spans 3.25 to 60.75, the corner blocks
    // reach 0.375 from the edge.
    const QImage square = drawMark(64, 64);
    EXPECT_EQ(qAlpha(square.pixel(0, 32)), 0);
    EXPECT_GT(qAlpha(square.pixel(4, 32)), 128);
    EXPECT_GT(qAlpha(square.pixel(1, 1)), 128);
    EXPECT_EQ(qAlpha(square.pixel(12, 32)), 0);
}

TEST(Notifications, EachNamePostsItsOwnSignal) {
    auto& center = Notifications::center();
    QSignalSpy newMatter(&center, &Notifications::newMatter);
    QSignalSpy exportRecord(&center, &Notifications::exportRecord);
    QSignalSpy showPrivacy(&center, &Notifications::showPrivacy);
    QSignalSpy showModel(&center, &Notifications::showModel);
    QSignalSpy posted(&center, &Notifications::posted);

    const struct {
        const char* name;
        QSignalSpy* spy;
    } cases[] = {{"haldimere.newMatter", &newMatter},
                 {"haldimere.exportRecord", &exportRecord},
                 {"haldimere.showPrivacy", &showPrivacy},
                 {"haldimere.showModel", &showModel}};
    for (const auto& c : cases) {
        center.post(QString::fromLatin1(c.name));
        EXPECT_EQ(c.spy->count(), 1) << c.name;
        EXPECT_EQ(posted.takeLast().at(0).toString(), QLatin1String(c.name));
    }
    center.post(QStringLiteral("haldimere.somethingElse"));
    EXPECT_EQ(posted.count(), 0);
    EXPECT_EQ(newMatter.count() + exportRecord.count() + showPrivacy.count() + showModel.count(),
              4);
    EXPECT_EQ(&center, &Notifications::center());
}

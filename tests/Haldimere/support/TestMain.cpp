// The desktop program's tests run inside one QApplication, without a display
// (QT_QPA_PLATFORM=offscreen is set by the test runner and here as a fallback). A launch broker
// that a test starts is this program run again, so main() hands it over first.
#include "Haldimere/app/LaunchBroker.h"

#include <QApplication>
#include <QFont>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The launch broker runs this program's own file again; it serves and never returns here.
    haldimere::desktop::LaunchBroker::serveIfAsked(argc, argv);
    // The offscreen screen is a 1920 × 1080 desktop at 96 dots per inch, not the plugin's own
    // 800 × 600, so windows open at their designed sizes as they would on an office screen.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "offscreen")
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" HALDIMERE_SOURCE_DIR
                                   "/tests/Haldimere/support/offscreen-screen.json");
    QApplication application(argc, argv);
    // The design's 13-pixel body text (9.75 points at the offscreen screen's 96 dots per inch),
    // so that sizes and pictures do not depend on the machine's default font. Tests of other
    // font sizes set their own and put this one back.
    QFont body = QApplication::font();
    body.setPointSizeF(9.75);
    QApplication::setFont(body);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

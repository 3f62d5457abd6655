// The desktop program's tests run inside one QApplication, without a display
// (QT_QPA_PLATFORM=offscreen is set by the test runner and here as a fallback). A launch broker
// that a test starts is this program run again, so main() hands it over first.
#include "Haldimere/app/LaunchBroker.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The launch broker runs this program's own file again; it serves and never returns here.
    haldimere::desktop::LaunchBroker::serveIfAsked(argc, argv);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

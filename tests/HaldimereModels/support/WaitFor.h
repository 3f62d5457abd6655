// Waits in the Qt event loop, so queued reports from the engine's worker thread arrive meanwhile.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace haldimere::downloader::testing {

// Runs the event loop until `done` holds or a generous limit passes; false at the limit.
template <typename Predicate> bool waitFor(Predicate done, int milliseconds = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace haldimere::downloader::testing

// HaldimereApp: the window is created once and never recreated; closing it is the end of the
// program (QApplication quits when its last window closes).
#include "Haldimere/app/HaldimereApp.h"

#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/MereMark.h"
#include "Haldimere/views/ScreenFit.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QToolTip>

#include <cstdio>

namespace haldimere::desktop {

HaldimereApp::HaldimereApp(AppModel::Options options, PrivacyView::Probe probe)
    : app_(std::make_unique<AppModel>(std::move(options))),
      window_(std::make_unique<ContentView>(*app_, std::move(probe))) {
    window_->setWindowTitle("Haldimere");
    window_->setWindowIcon(icon());
    fitToScreen();
    // The accent tints the whole application, so menus, tooltips and the sheets carry it too,
    // and again whenever the desktop changes the palette (light to dark, another theme).
    accent_ = std::make_unique<AccentTint>();
    qApp->installEventFilter(accent_.get());
    AccentTint::apply();
    commands_ = new HaldimereCommands(*app_, *window_);
}

HaldimereApp::~HaldimereApp() {
    if (qApp && accent_) qApp->removeEventFilter(accent_.get());
}

void HaldimereApp::fitToScreen() {
    // The designed size where the screen has room for it, less where it has not; the minimum
    // never asks for more than the screen offers.
    const QSize room = ScreenFit::room(window_.get());
    window_->setMinimumSize(ScreenFit::fitted(minimumSize, room));
    window_->resize(ScreenFit::fitted(defaultSize, room));
}

void HaldimereApp::show() {
    window_->show();
}

void HaldimereApp::bringForward() {
    if (window_->isMinimized())
        window_->showNormal();
    else
        window_->show();
    window_->raise();
    window_->activateWindow();
    window_->setProperty("forwardRequests", window_->property("forwardRequests").toInt() + 1);
}

void HaldimereApp::AccentTint::apply() {
    const QPalette now = QApplication::palette();
    const QPalette tinted = MereColor::tinted(now);
    if (tinted != now) QApplication::setPalette(tinted);
    QToolTip::setPalette(tinted);
}

bool HaldimereApp::AccentTint::eventFilter(QObject* watched, QEvent* event) {
    // Setting the tinted palette sends the same event again, which then finds nothing to change.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) apply();
    return QObject::eventFilter(watched, event);
}

QIcon HaldimereApp::icon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        MereMark::paint(painter, QRectF(0, 0, size, size), MereColor::lightAppearance());
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

PrivacyView::Probe HaldimereApp::probeFromEnvironment() {
    QByteArray setting = qgetenv("HALDIMERE_TEST_PROBE_TARGETS");
    if (setting.isEmpty()) return {};
    std::vector<ProveIt::Target> targets;
    for (const QByteArray& entry : setting.split(',')) {
        QList<QByteArray> parts = entry.trimmed().split(':');
        bool portOk = false;
        int port = parts.size() == 2 ? parts[1].toInt(&portOk) : 0;
        if (parts.size() != 2 || parts[0] != "127.0.0.1" || !portOk || port <= 0 || port > 65535) {
            std::fprintf(stderr, "HALDIMERE_TEST_PROBE_TARGETS takes only 127.0.0.1:port "
                                 "entries; the real targets stay.\n");
            return {};
        }
        targets.push_back({"127.0.0.1:" + std::to_string(port) + " (test)", "127.0.0.1",
                           static_cast<std::uint16_t>(port)});
    }
    return [targets](double timeout) { return ProveIt::run(timeout, targets); };
}

} // namespace haldimere::desktop

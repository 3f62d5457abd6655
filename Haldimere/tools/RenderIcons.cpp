// Renders the logo mark to the PNG icons the desktop files name, at the usual theme sizes, into
// the folder given as the only argument (hicolor layout: <size>x<size>/apps/haldimere.png and
// haldimere-models.png).
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/MereMark.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        haldimere::desktop::MereMark::paint(painter, QRectF(0, 0, size, size),
                                            haldimere::desktop::MereColor::lightAppearance());
        painter.end();
        const QString folder = QString("%1/%2x%2/apps").arg(root).arg(size);
        QDir().mkpath(folder);
        // The downloader's desktop file names the same logo under its own name.
        if (!image.save(folder + "/haldimere.png") ||
            !image.save(folder + "/haldimere-models.png")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}

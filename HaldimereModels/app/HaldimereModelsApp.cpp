// Install requests are read from the URL's text by the same rule the desktop program's broker
// applies, not through QUrl, which folds the host to lower case and decodes escapes.
#include "HaldimereModels/app/HaldimereModelsApp.h"

#include "HaldimereCore/models/InstallLink.h"
#include "HaldimereModels/engine/Installer.h"
#include "HaldimereModels/views/DownloaderView.h"

#include <QApplication>

namespace haldimere::downloader {

HaldimereModelsApp::HaldimereModelsApp(Downloader::Settings settings, std::uint64_t ram,
                                       std::function<void()> goBack, QObject* parent)
    : QObject(parent), engine_(std::make_unique<Downloader>(std::move(settings))),
      view_(std::make_unique<DownloaderView>(*engine_, ram)) {
    view_->setGoingBack([goBack = std::move(goBack)] {
        // The desktop program is not waited for; the downloader ends in any case.
        if (goBack) goBack();
        QApplication::quit();
    });
}

HaldimereModelsApp::~HaldimereModelsApp() {
    // The window reads the engine, so it goes first.
    view_.reset();
    engine_.reset();
}

HaldimereModelsApp::Request HaldimereModelsApp::read(const QString& url) {
    const auto identifier = InstallLink::identifier(url.toStdString());
    if (!identifier) return {};
    return {Request::Kind::identifier, *identifier};
}

void HaldimereModelsApp::handle(const QString& url) {
    const Request request = read(url);
    if (request.kind == Request::Kind::ignored) return;
    const ListedModel* found = nullptr;
    // An identifier that could name a place outside the models folder is never looked up.
    if (Installer::isPlainName(request.identifier)) {
        for (const auto& model : engine_->catalog()) {
            if (model.id() == request.identifier) {
                found = &model;
                break;
            }
        }
    }
    if (!found) {
        view_->showNotice(tr("There's no model called “%1” in this app's list, so nothing was "
                             "downloaded.")
                              .arg(QString::fromStdString(request.identifier)));
        return;
    }
    engine_->start(*found);
}

} // namespace haldimere::downloader

// Install requests are read from the URL's text, not through QUrl, because the host must match
// "get" exactly and QUrl folds a host name to lower case.
#include "HaldimereModels/app/HaldimereModelsApp.h"

#include "HaldimereModels/engine/Installer.h"
#include "HaldimereModels/views/DownloaderView.h"

#include <QApplication>
#include <QByteArray>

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
    const std::string text = url.toStdString();
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return {};
    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = text.find_first_of("/?#", authorityStart);
    std::string host = text.substr(authorityStart, authorityEnd == std::string::npos
                                                       ? std::string::npos
                                                       : authorityEnd - authorityStart);
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (const auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
    if (host != "get" || authorityEnd == std::string::npos || text[authorityEnd] != '/') return {};
    const auto pathEnd = text.find_first_of("?#", authorityEnd);
    const std::string path = text.substr(
        authorityEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - authorityEnd);
    // The last component that is not empty: "/a/b/" names "b".
    std::string last;
    std::size_t start = 0;
    while (start < path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) last = path.substr(start, end - start);
        start = end + 1;
    }
    if (last.empty()) return {};
    const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray::fromStdString(last));
    return {Request::Kind::identifier, decoded.toStdString()};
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

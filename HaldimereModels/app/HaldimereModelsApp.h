// The downloader program's entry object: the one download engine for the program's life, its
// window, and the handler of install requests ("haldimere-models://get/" and an identifier).
#pragma once

#include "HaldimereModels/engine/Downloader.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace haldimere::downloader {

class DownloaderView;

class HaldimereModelsApp : public QObject {
    Q_OBJECT

  public:
    // `goBack` starts the desktop program; the program then quits.
    HaldimereModelsApp(Downloader::Settings settings, std::uint64_t ram,
                       std::function<void()> goBack, QObject* parent = nullptr);
    ~HaldimereModelsApp() override;

    struct Request {
        enum class Kind { ignored, identifier };
        Kind kind = Kind::ignored;
        std::string identifier;
    };

    // Reads an install request: exactly "haldimere-models://get/" and one identifier of
    // letters, digits, '.', '_' and '-'; anything else is ignored.
    static Request read(const QString& url);

    // Starts the release a request names. A request for a release that is not in the catalog,
    // or whose identifier could leave the models folder, is refused with a notice.
    void handle(const QString& url);

    Downloader& engine() { return *engine_; }
    DownloaderView& view() { return *view_; }

  private:
    std::unique_ptr<Downloader> engine_;
    std::unique_ptr<DownloaderView> view_;
};

} // namespace haldimere::downloader

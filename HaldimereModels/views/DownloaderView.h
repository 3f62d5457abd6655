// The downloader's window: a header that says what this program may and may not do, the status
// box of the install under way, and the catalog with a memory advice, the release recommended
// for this computer and a Download button each.
#pragma once

#include "HaldimereCore/models/ModelCatalog.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace haldimere::downloader {

class CatalogRow;
class Downloader;
class StatusBox;

class DownloaderView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int windowWidth = 520;
    static constexpr int listHeightLimit = 380;

    // `ram` is this computer's memory in whole GiB.
    DownloaderView(Downloader& engine, std::uint64_t ram, QWidget* parent = nullptr);

    // The identifier of the release the list marks as recommended for `ram` GB, if any.
    static std::optional<std::string> recommendedID(const std::vector<ListedModel>& catalog,
                                                    std::uint64_t ram);
    std::optional<std::string> recommendedID() const;

    // The catalog in list order: by memory tier (absent as 0), then by size; stable.
    static std::vector<ListedModel> rowOrder(const std::vector<ListedModel>& catalog);

    // "999 MB", "1.00 GB"; "950 KB/s", "1.5 MB/s" (decimal units).
    static QString size(std::int64_t bytes);
    static QString speed(double bytesPerSecond);

    // What "Back to Haldimere" does; the program entry sets it.
    void setGoingBack(std::function<void()> goBack);
    void openHaldimere();

    // A line above the status box for a request that was refused; the empty text hides it.
    void showNotice(const QString& text);

  private:
    void refresh();
    void fitHeight();

    Downloader& engine_;
    std::uint64_t ram_;
    std::function<void()> goBack_;
    QLabel* notice_ = nullptr;
    StatusBox* status_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* listContent_ = nullptr;
    std::vector<CatalogRow*> rows_;
};

} // namespace haldimere::downloader

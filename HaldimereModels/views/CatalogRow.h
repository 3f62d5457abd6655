// One release in the downloader's list: its name (with the "Recommended" badge when it is the
// one for this computer), a details line with its size and the memory it needs, and either
// "Installed" or a Download button.
#pragma once

#include "HaldimereCore/models/ModelCatalog.h"

#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;

namespace haldimere::downloader {

class CatalogRow : public QWidget {
    Q_OBJECT

  public:
    CatalogRow(ListedModel model, bool recommended, std::uint64_t ram, QWidget* parent = nullptr);

    const ListedModel& model() const { return model_; }

    // Shows "Installed" or the Download button, enabled unless an install is under way.
    void update(bool installed, bool busy);

    // "maker · 1.2 GB · needs 8 GB of memory"
    static QString details(const ListedModel& model);
    // The memory the release needs, 8 GB when the catalog does not say.
    static int neededMemory(const ListedModel& model);
    // The Download button's tip: why this computer may be short of memory, or nothing.
    static QString memoryAdvice(const ListedModel& model, std::uint64_t ram);

  signals:
    void downloadRequested(const haldimere::ListedModel& model);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void applyColours();

    ListedModel model_;
    QLabel* badge_ = nullptr;
    QLabel* details_ = nullptr;
    QWidget* installedLabel_ = nullptr;
    QLabel* installedIcon_ = nullptr;
    QLabel* installedText_ = nullptr;
    QPushButton* download_ = nullptr;
};

} // namespace haldimere::downloader

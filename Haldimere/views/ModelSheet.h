// The model sheet: the local model's state, this computer's memory, one row per catalogue release
// with memory advice, the recommendation and an action (in use, use, download), a way to use a
// folder the user already has, and the publishers' licence note. While it is shown it re-reads
// the shared models folder every 2 seconds, so a finished download turns into "Use".
#pragma once

#include "HaldimereCore/models/ModelCatalog.h"

#include <QDialog>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace haldimere::desktop {

class AppModel;

class ModelSheet : public QDialog {
    Q_OBJECT

  public:
    // Asks the user for a model folder; none when the picker is cancelled.
    using FolderPicker = std::function<std::optional<std::filesystem::path>(QWidget* parent)>;

    // `picker` defaults to the system's folder dialog.
    explicit ModelSheet(AppModel& app, FolderPicker picker = {}, QWidget* parent = nullptr);

    // The texts the sheet derives from the state, exposed for the tests.
    static QString sizeText(std::int64_t bytes);
    static QString detailsLine(const ListedModel& model);
    static bool fits(const ListedModel& model, int ramGB);

    static constexpr int refreshMilliseconds = 2000;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void rebuildStatus();
    void rebuildRows();
    QWidget* row(const ListedModel& model, const std::optional<std::string>& recommended);
    void pickFolder();
    void restyle();
    void fitHeight();

    AppModel& app_;
    FolderPicker picker_;
    QTimer tick_;
    QPushButton* done_ = nullptr;
    QWidget* status_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    // The list's height when the screen has room for all of it.
    int listHeight_ = 0;
    std::vector<QLabel*> secondaryLabels_;
};

} // namespace haldimere::desktop

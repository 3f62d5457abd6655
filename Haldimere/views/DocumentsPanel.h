// The documents of the selected matter: where the user adds files (the Add button's file
// dialog, or dropping files from the desktop) and removes them again (a row's context menu).
// Reading the files is AppModel's work; the panel only collects their paths.
#pragma once

#include "HaldimereCore/store/MatterStore.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <vector>

#include <QFileDialog>
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMimeData;
class QPushButton;
class QStackedWidget;

namespace haldimere::desktop {

class AppModel;

class DocumentsPanel : public QWidget {
    Q_OBJECT

  public:
    explicit DocumentsPanel(AppModel& app, QWidget* parent = nullptr);

    // The file dialog's filters, in the order offered.
    static QStringList nameFilters();
    // "1 page", "12 pages", "1 section", "4 sections".
    static QString caption(const DocumentInfo& document);
    // The local files a drop carries, in drop order; other items are skipped.
    static std::vector<std::filesystem::path> droppedFiles(const QMimeData& data);

    // Removes a document from the selected matter and reloads the list; failures are silent.
    void remove(std::int64_t documentID);
    // Hands a drop's local files to AppModel::add() in one call; nothing when it carries none.
    void dropFiles(const QMimeData& data);
    // Opens the file dialog.
    void chooseFiles();
    // The line under the header's title: the matter's document count.
    void setSubtitle(const QString& subtitle);

    bool importing() const { return importing_; }
    bool dropping() const { return dropping_; }
    QFileDialog* fileDialog() const { return dialog_; }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void openMenu(const QListWidgetItem* item, const QPoint& global);
    void showDocuments();
    void showBusy();
    void setDropping(bool dropping);
    void recolour();

    AppModel& app_;
    bool importing_ = false;
    bool dropping_ = false;
    QPointer<QFileDialog> dialog_;
    QPushButton* addButton_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* dropZone_ = nullptr;
    QLabel* dropIcon_ = nullptr;
    QLabel* dropTitle_ = nullptr;
    QLabel* dropDetail_ = nullptr;
    QListWidget* list_ = nullptr;
    QWidget* busyRow_ = nullptr;
    QLabel* busyText_ = nullptr;
};

} // namespace haldimere::desktop

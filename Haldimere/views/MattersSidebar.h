// The window's sidebar: the matters of the library, whose selection is the matter the window
// shows; each row's context menu renames or deletes its matter, and the New Matter button below
// the list asks the main window for a new one.
#pragma once

#include "HaldimereCore/store/MatterStore.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include <QDialog>
#include <QMessageBox>

class QAction;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QToolButton;

namespace haldimere::desktop {

class AppModel;

class MattersSidebar : public QWidget {
    Q_OBJECT

  public:
    explicit MattersSidebar(AppModel& app, QWidget* parent = nullptr);

    // "Delete " + name + "?".
    static QString deleteTitle(const std::optional<MatterInfo>& matter);

    // Opens the rename alert for a matter, its field holding the matter's name.
    void beginRename(const MatterInfo& matter);
    // The alert's Rename: renames through the library (errors are silent), refreshes the list.
    void confirmRename();
    // Opens the delete confirmation for a matter.
    void beginDelete(const MatterInfo& matter);
    // The confirmation's Delete Matter.
    void confirmDelete();

    const std::optional<MatterInfo>& renaming() const { return renaming_; }
    const QString& renameText() const { return renameText_; }
    const std::optional<MatterInfo>& deleting() const { return deleting_; }
    QDialog* renameAlert() const { return renameAlert_; }
    QMessageBox* deleteConfirmation() const { return deleteConfirmation_; }
    QListWidget* list() const { return list_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    std::optional<MatterInfo> matterOf(const QListWidgetItem* item) const;
    // The matter a row action works on: the one whose menu is open, else the current row's.
    std::optional<MatterInfo> actionTarget() const;
    void openMenu(const QListWidgetItem* item, const QPoint& global);
    void showMatters();
    void showSelection();
    void userSelected();
    void recolour();

    AppModel& app_;
    std::optional<MatterInfo> renaming_;
    QString renameText_;
    std::optional<MatterInfo> deleting_;
    std::optional<MatterInfo> menuMatter_;
    QAction* renameAction_ = nullptr;
    QAction* deleteAction_ = nullptr;
    QPointer<QDialog> renameAlert_;
    QPointer<QMessageBox> deleteConfirmation_;
    QLabel* header_ = nullptr;
    QListWidget* list_ = nullptr;
    QToolButton* newMatter_ = nullptr;
    bool syncing_ = false;
};

} // namespace haldimere::desktop

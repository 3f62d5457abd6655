// The main window's content: the matters sidebar beside the selected matter (or the placeholder),
// a toolbar with the model chip and Privacy, the privacy and model sheets, the New matter alert,
// the export of the session record through a save dialog, and the notice bar. It answers the four
// in-program notifications.
#pragma once

#include "Haldimere/views/ModelSheet.h"
#include "Haldimere/views/PrivacyView.h"
#include "Haldimere/views/RecordDocument.h"

#include <QMainWindow>
#include <QPointer>

#include <optional>
#include <string>

class QAction;
class QDialog;
class QToolBar;
class QToolButton;
class QFileDialog;
class QLineEdit;
class QSplitter;
class QStackedWidget;

namespace haldimere::desktop {

class AppModel;
class EmptyLibrary;
class MattersSidebar;
class ModelChip;
class NoticeBar;

class ContentView : public QMainWindow {
    Q_OBJECT

  public:
    enum class ActiveSheet { privacy, model };

    // `probe` is handed to every privacy sheet (ProveIt::run when empty); `folderPicker` to every
    // model sheet (the system's folder dialog when empty).
    explicit ContentView(AppModel& app, PrivacyView::Probe probe = {},
                         ModelSheet::FolderPicker folderPicker = {}, QWidget* parent = nullptr);

    // Shows a new sheet of the case (closing one that is shown).
    void showSheet(ActiveSheet sheet);
    std::optional<ActiveSheet> sheet() const;
    // Opens the New matter alert.
    void showNaming();
    // Opens the save dialog for the selected matter's record; when its store does not open, the
    // failure goes to the notice instead.
    void exportRecord();
    // Builds the record, logs the export and writes it to `path`, the chosen file; a failure goes
    // to the notice.
    void saveRecord(const QString& path);

    const std::optional<RecordDocument>& exportDoc() const { return exportDoc_; }

  protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showDetail();
    void buildNamingAlert();
    void showTitle();
    void restyle();
    // Where the keyboard goes when a sheet or alert of this window closes.
    void returnFocus();

    AppModel& app_;
    PrivacyView::Probe probe_;
    ModelSheet::FolderPicker folderPicker_;
    QSplitter* split_ = nullptr;
    MattersSidebar* sidebar_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    EmptyLibrary* empty_ = nullptr;
    QWidget* matterView_ = nullptr;
    std::optional<std::string> shownMatter_;
    ModelChip* chip_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QAction* chipAction_ = nullptr;
    QToolButton* privacyButton_ = nullptr;
    NoticeBar* notice_ = nullptr;
    QPointer<QDialog> sheet_;
    std::optional<ActiveSheet> sheetCase_;
    QDialog* naming_ = nullptr;
    QLineEdit* newName_ = nullptr;
    QPointer<QFileDialog> exporting_;
    std::optional<RecordDocument> exportDoc_;
};

} // namespace haldimere::desktop

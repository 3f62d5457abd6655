// The workspace of one matter: the documents panel on the left and the ask panel on the right.
// It names the window after the matter (title and subtitle) and offers the session-record export
// as an action for the window's toolbar.
#pragma once

#include "HaldimereCore/store/MatterStore.h"

#include <QWidget>

class QAction;

namespace haldimere::desktop {

class AppModel;
class AskPanel;
class DocumentsPanel;

class MatterDetail : public QWidget {
    Q_OBJECT

  public:
    MatterDetail(AppModel& app, const MatterInfo& matter, QWidget* parent = nullptr);

    // Shows another matter in the same workspace, keeping the ask panel's typed text.
    void setMatter(const MatterInfo& matter);
    const MatterInfo& matter() const { return matter_; }

    // The window's title is the matter's name (windowTitle()); the subtitle counts documents.
    QString subtitle() const;
    static QString subtitle(std::size_t documentCount);

    // "Export Session Record": posts the export notification; never disabled.
    QAction* exportAction() const { return exportAction_; }
    DocumentsPanel* documentsPanel() const { return documents_; }
    AskPanel* askPanel() const { return ask_; }

  signals:
    void subtitleChanged(const QString& subtitle);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    AppModel& app_;
    MatterInfo matter_;
    DocumentsPanel* documents_ = nullptr;
    AskPanel* ask_ = nullptr;
    QAction* exportAction_ = nullptr;
};

} // namespace haldimere::desktop

// The right-hand column of the matter workspace: the transcript of one matter's questions and
// answers, the question field with its send button, and a one-line disclaimer. It decides when
// a question may be sent and opens the citation sheet when a chip is clicked.
#pragma once

#include "Haldimere/views/CitationSheet.h"
#include "HaldimereCore/answering/Answerer.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QVariantAnimation;

namespace haldimere::desktop {

class AppModel;
class QuestionField;
class TurnView;

class AskPanel : public QWidget {
    Q_OBJECT

  public:
    AskPanel(AppModel& app, const QString& matterID, QWidget* parent = nullptr);

    // Shows another matter's turns; typed text and an open sheet stay.
    void setMatterID(const QString& matterID);
    const QString& matterID() const { return matterID_; }

    // The field's prompt, which says why a question cannot be sent.
    QString placeholder() const;
    // A model is ready, the matter has documents and no question is running.
    bool canAsk() const;
    // Sends the field's text when a question can be asked and the text is not empty, then
    // empties the field.
    void send();

    // Gives the question field the keyboard when it can take it; false when it is disabled or
    // not shown.
    bool focusQuestionField();

    // The answer and citation number whose sheet is open.
    const std::optional<std::pair<Answer, std::int64_t>>& shown() const { return shown_; }
    CitationSheet* sheet() const { return sheet_; }
    QScrollArea* transcript() const { return transcript_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void syncTurns(bool scrollOnCountChange);
    void updateInput();
    void open(const Answer& answer, std::int64_t number);
    void scrollToLastTurn();
    void followNewestTurn();
    void recolour();

    AppModel& app_;
    QString matterID_;
    std::optional<std::pair<Answer, std::int64_t>> shown_;
    QPointer<CitationSheet> sheet_;

    QScrollArea* transcript_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* introduction_ = nullptr;
    QLabel* introductionText_ = nullptr;
    std::vector<TurnView*> turnViews_;
    QuestionField* field_ = nullptr;
    QToolButton* sendButton_ = nullptr;
    QLabel* footer_ = nullptr;
    QVariantAnimation* scrolling_ = nullptr;
    // The transcript stays at its end as it grows, until the person scrolls away from there.
    bool following_ = false;
    // The question field had the keyboard when it was disabled; it takes it back once enabled.
    bool fieldWaitsForFocus_ = false;
};

} // namespace haldimere::desktop

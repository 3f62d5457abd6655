// One question of a matter and its outcome: the question as a bubble, then the error, the
// checked answer, or a progress line while the answer is being made.
#pragma once

#include "Haldimere/state/Turn.h"

#include <QWidget>
#include <cstdint>

class QLabel;
class QVBoxLayout;

namespace haldimere::desktop {

class QuestionBubble;

class TurnView : public QWidget {
    Q_OBJECT

  public:
    explicit TurnView(const Turn& turn, QWidget* parent = nullptr);

    const std::string& turnID() const { return id_; }

    // Brings the view up to date with a newer state of the same turn. Only what changed is
    // touched: a streamed piece of text changes nothing unless it is the first one.
    void setTurn(const Turn& turn);

    static QString progressText(const Turn& turn);

  signals:
    void citationOpened(const haldimere::Answer& answer, std::int64_t number);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    enum class Outcome { running, answered, failed };
    static Outcome outcomeOf(const Turn& turn);
    void showOutcome(const Turn& turn);
    void recolour();

    std::string id_;
    Outcome outcome_ = Outcome::running;
    bool streamingStarted_ = false;
    QVBoxLayout* layout_ = nullptr;
    QuestionBubble* bubble_ = nullptr;
    QWidget* outcomeView_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    QLabel* errorIcon_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

} // namespace haldimere::desktop

// The citation sheet: the cited passage shown inside the full text of its page or section, read
// afresh from the matter's store, with the passage highlighted so the user can read around it.
#pragma once

#include "HaldimereCore/answering/Answerer.h"

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>

class QLabel;
class QTextEdit;

namespace haldimere::desktop {

class AppModel;

class CitationSheet : public QDialog {
    Q_OBJECT

  public:
    // A window-modal sheet over parent for the answer's citation `number` (counted from 1).
    CitationSheet(const AppModel& app, Answer answer, std::int64_t number, QWidget* parent);

    // The text to show and the one range to highlight in it, in UTF-16 positions.
    struct Highlighted {
        QString text;
        std::optional<std::pair<qsizetype, qsizetype>> range; // start, length
    };
    // The page text when there is one, else the passage's own text; the passage's first
    // occurrence in it is highlighted, else the first occurrence of its first 120 characters,
    // else nothing.
    static Highlighted highlighted(const std::optional<Passage>& passage,
                                   const std::optional<std::string>& pageText);
    // The same, reading the page through the selected matter's store; a missing store, a failed
    // read or a missing page falls back to the passage's text.
    static Highlighted highlighted(const AppModel& app, const std::optional<Passage>& passage);

    std::int64_t number() const { return number_; }
    const Answer& answer() const { return answer_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void fill();

    const AppModel& app_;
    Answer answer_;
    std::int64_t number_;
    QTextEdit* body_ = nullptr;
    QLabel* caption_ = nullptr;
};

} // namespace haldimere::desktop

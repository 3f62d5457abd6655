// One checked answer inside its turn: the not-found state, or the answer's text with its
// bracketed citation markers picked out and a row of citation chips; then notes on how many
// sentences the citation check removed.
#pragma once

#include "HaldimereCore/answering/Answerer.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>

class QLabel;

namespace haldimere::desktop {

class FlowChips;

class AnswerView : public QWidget {
    Q_OBJECT

  public:
    explicit AnswerView(Answer answer, QWidget* parent = nullptr);

    const Answer& answer() const { return answer_; }

    // A range of UTF-16 positions in a QString.
    struct Range {
        qsizetype start = 0;
        qsizetype length = 0;
        bool operator==(const Range&) const = default;
    };
    // Every "[" up to and including the next "]", scanning on after each "]"; a "[" without a
    // later "]" ends the scan. Groups are not nested and their content is not inspected.
    static QList<Range> markedRanges(const QString& text);
    // The answer text as rich text, with the marked ranges in the accent colour and semibold.
    static QString renderedHtml(const QString& text, const QColor& accent, int lineSpacing);
    // The notes on removed sentences, the figures note first; none for counts of 0.
    static QStringList removalNotes(const CheckedAnswer& checked);

  signals:
    // A citation chip was clicked.
    void citationOpened(const haldimere::Answer& answer, std::int64_t number);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void recolour();

    Answer answer_;
    QLabel* text_ = nullptr;
    QLabel* notFoundIcon_ = nullptr;
    QList<QLabel*> secondaryLabels_;
    QList<QLabel*> tertiaryLabels_;
    FlowChips* chips_ = nullptr;
};

} // namespace haldimere::desktop

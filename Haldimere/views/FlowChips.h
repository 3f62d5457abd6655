// The row of citation chips under an answer: one chip per cited passage, in one line that
// scrolls sideways when it is wider than the answer.
#pragma once

#include "HaldimereCore/answering/Answerer.h"

#include <QScrollArea>
#include <cstdint>
#include <vector>

namespace haldimere::desktop {

class CitationChip;

class FlowChips : public QScrollArea {
    Q_OBJECT

  public:
    // A chip for each number whose passage the answer holds; other numbers take no space.
    FlowChips(const std::vector<std::int64_t>& numbers, const Answer& answer,
              QWidget* parent = nullptr);

    const std::vector<CitationChip*>& chips() const { return chips_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    // A chip was clicked: open the citation with this number.
    void opened(std::int64_t number);

  protected:
    void wheelEvent(QWheelEvent* event) override;

  private:
    std::vector<CitationChip*> chips_;
};

} // namespace haldimere::desktop

// The toolbar's model chip: a small button that says what the model is doing (checking with its
// percentage, loading, ready with its name and an "unlisted" badge, failed, or not chosen yet).
#pragma once

#include "Haldimere/state/ModelState.h"

#include <QAbstractButton>
#include <QTimer>

namespace haldimere::desktop {

class ModelChip : public QAbstractButton {
    Q_OBJECT

  public:
    explicit ModelChip(QWidget* parent = nullptr);

    void setState(const ModelState& state);
    const ModelState& state() const { return state_; }

    // The chip's text for a state ("Checking model 42%", "Loading …", the model's name, "Model
    // problem", "Choose a model"), and whether the "unlisted" badge follows it.
    static QString title(const ModelState& state);
    static bool showsUnlistedBadge(const ModelState& state);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    bool spinning() const;
    int leadingWidth() const;

    ModelState state_;
    QTimer spin_;
    int spinStep_ = 0;
    bool hovered_ = false;
};

} // namespace haldimere::desktop

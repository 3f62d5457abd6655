// The Haldimere logo: two nested square frames with corner blocks and two bars, drawn with
// QPainter into the largest centred square of the widget.
#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

class QPainter;

namespace haldimere::desktop {

class MereMark : public QWidget {
    Q_OBJECT

  public:
    // A mark in the accent colour, recoloured whenever the appearance changes.
    explicit MereMark(QWidget* parent = nullptr);
    // A mark in one fixed colour.
    explicit MereMark(const QColor& color, QWidget* parent = nullptr);

    // The fixed colour, or the accent's current form when none was given.
    QColor color() const;
    void setColor(const QColor& color);

    // Draws the mark into the largest square centred in frame.
    static void paint(QPainter& painter, const QRectF& frame, const QColor& color);

    QSize sizeHint() const override { return {64, 64}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    std::optional<QColor> color_;
};

} // namespace haldimere::desktop

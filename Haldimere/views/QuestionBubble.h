// A question as asked, on a rounded faint fill: as wide as the question on one line, and
// wrapped over as many lines as it needs (never cut) when the column is narrower.
#pragma once

#include <QString>
#include <QWidget>

namespace haldimere::desktop {

class QuestionBubble : public QWidget {
    Q_OBJECT

  public:
    explicit QuestionBubble(const QString& text, QWidget* parent = nullptr);

    const QString& text() const { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

} // namespace haldimere::desktop

// The ask panel's question field: borderless plain text that grows from one to four lines as
// the user types and scrolls beyond that. Return sends; Shift+Return starts a new line.
#pragma once

#include <QPlainTextEdit>

namespace haldimere::desktop {

class QuestionField : public QPlainTextEdit {
    Q_OBJECT

  public:
    static constexpr int maximumLines = 4;

    explicit QuestionField(QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    // The number of lines the field shows now, 1 to maximumLines.
    int visibleLines() const;

  signals:
    // Return (or Enter, with or without Ctrl) was pressed.
    void submitted();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void fitHeight();
};

} // namespace haldimere::desktop

// The sheet reads the page each time its content is built and never caches it, so a document
// removed meanwhile shows the passage's own text instead of stale page text.
#include "Haldimere/views/CitationSheet.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/Divider.h"
#include "Haldimere/views/DoneButton.h"
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/ScreenFit.h"
#include "Haldimere/views/SheetFrame.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace haldimere::desktop {

namespace {

constexpr int prefixCharacters = 120;
int bodyLineSpacing() {
    return Appearance::length(4);
}
// The passage's tint of the accent. A lighter tint faded into a light page, and the light accent
// over a dark page needs more of it than the dark accent over a light one.
constexpr double highlightOpacityLight = 0.24;
constexpr double highlightOpacityDark = 0.36;

// The first `count` user-perceived characters of text.
QString firstCharacters(const QString& text, int count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) return text;
        end = next;
    }
    return text.left(end);
}

// The position in the sheet's QTextDocument of a UTF-16 position in the text it was given. The
// document keeps a CR LF pair as one block break, so each pair before the position moves it one
// place back; a lone CR, an LF, tabs, surrogate pairs and combining marks keep one position per
// UTF-16 unit, as in the string.
int documentPosition(const QString& text, qsizetype position) {
    qsizetype pairs = 0;
    for (qsizetype i = 0; i + 1 < position; ++i) {
        if (text.at(i) == u'\r' && text.at(i + 1) == u'\n') ++pairs;
    }
    return static_cast<int>(position - pairs);
}

} // namespace

CitationSheet::Highlighted CitationSheet::highlighted(const std::optional<Passage>& passage,
                                                      const std::optional<std::string>& pageText) {
    if (!passage) return {};
    Highlighted result;
    result.text = QString::fromStdString(pageText ? *pageText : passage->text);
    const QString passageText = QString::fromStdString(passage->text);
    qsizetype start = passageText.isEmpty() ? -1 : result.text.indexOf(passageText);
    qsizetype length = passageText.size();
    if (start < 0) {
        const QString prefix = firstCharacters(passageText, prefixCharacters);
        start = prefix.isEmpty() ? -1 : result.text.indexOf(prefix);
        length = prefix.size();
    }
    if (start >= 0) result.range = std::pair{start, length};
    return result;
}

CitationSheet::Highlighted CitationSheet::highlighted(const AppModel& app,
                                                      const std::optional<Passage>& passage) {
    std::optional<std::string> page;
    if (passage) {
        try {
            if (auto store = app.store())
                page = store->pageText(passage->documentID, passage->page);
        } catch (const std::exception&) {
            // An unreadable page falls back to the passage's own text.
            page.reset();
        }
    }
    return highlighted(passage, page);
}

CitationSheet::CitationSheet(const AppModel& app, Answer answer, std::int64_t number,
                             QWidget* parent)
    : QDialog(parent), app_(app), answer_(std::move(answer)), number_(number) {
    setObjectName(QStringLiteral("citationSheet"));
    SheetFrame::attach(*this);
    setFixedSize(
        ScreenFit::fitted({Appearance::length(640), Appearance::length(520)},
                          {ScreenFit::room(parent).width(), ScreenFit::sheetHeight(parent)}));
    const auto passage = answer_.passage(number_);
    const QString name = passage ? QString::fromStdString(passage->documentName) : QString();
    setWindowTitle(name.isEmpty() ? QStringLiteral("Citation") : name);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Appearance::margins(20));
    layout->setSpacing(Appearance::length(12));

    auto* header = new QHBoxLayout;
    header->setSpacing(Appearance::length(8));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(Appearance::length(4));
    auto* title = new QLabel(name, this);
    title->setObjectName(QStringLiteral("sheetTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Appearance::font(TextStyle::headline));
    caption_ = new QLabel((passage ? QString::fromStdString(passage->locator) : QString()) +
                              QStringLiteral(" · passage ") + QString::number(number_),
                          this);
    caption_->setObjectName(QStringLiteral("sheetCaption"));
    caption_->setTextFormat(Qt::PlainText);
    caption_->setFont(Appearance::font(TextStyle::caption));
    titles->addWidget(title);
    titles->addWidget(caption_);
    header->addLayout(titles, 1);
    auto* done = new DoneButton(this);
    header->addWidget(done, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    auto* divider = new Divider(Qt::Horizontal, this);
    layout->addWidget(divider);

    body_ = new QTextEdit(this);
    body_->setObjectName(QStringLiteral("passageText"));
    body_->setReadOnly(true);
    body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body_->setFrameShape(QFrame::NoFrame);
    body_->setFont(Appearance::font(TextStyle::body));
    body_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->viewport()->setAutoFillBackground(false);
    body_->document()->setDocumentMargin(0);
    // Return belongs to the Done button, so the text only takes focus from a click.
    body_->setFocusPolicy(Qt::ClickFocus);
    layout->addWidget(body_, 1);
    done->setFocus();
    fill();
}

void CitationSheet::fill() {
    const Highlighted shown = highlighted(app_, answer_.passage(number_));
    QPalette captionColours = caption_->palette();
    captionColours.setColor(QPalette::WindowText, Appearance::secondary(palette()));
    caption_->setPalette(captionColours);

    body_->setPlainText(shown.text);
    QTextCursor all(body_->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    spacing.setLineHeight(bodyLineSpacing(), QTextBlockFormat::LineDistanceHeight);
    all.mergeBlockFormat(spacing);
    if (shown.range) {
        const int first = documentPosition(shown.text, shown.range->first);
        const int end = documentPosition(shown.text, shown.range->first + shown.range->second);
        QTextCursor cursor(body_->document());
        cursor.setPosition(first);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        QTextCharFormat mark;
        mark.setBackground(Appearance::withOpacity(
            MereColor::forPalette(palette()),
            Appearance::isDark(palette()) ? highlightOpacityDark : highlightOpacityLight));
        mark.setProperty(QTextFormat::UserProperty, true);
        cursor.mergeCharFormat(mark);
        // Start with the highlighted passage in view.
        QTextCursor start(body_->document());
        start.setPosition(first);
        body_->setTextCursor(start);
        body_->ensureCursorVisible();
    }
}

void CitationSheet::changeEvent(QEvent* event) {
    if (Appearance::isPaletteChange(event) && body_) fill();
    QDialog::changeEvent(event);
}

} // namespace haldimere::desktop

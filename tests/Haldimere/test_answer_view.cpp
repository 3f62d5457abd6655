// The answer view's marking of citations, its not-found state and removal notes, its chips,
// and the citation sheet's highlighting, header and keyboard.
#include "AppModelTesting.h"
#include "ViewSamples.h"

#include "Haldimere/views/AnswerView.h"
#include "Haldimere/views/CitationChip.h"
#include "Haldimere/views/CitationSheet.h"
#include "Haldimere/views/FlowChips.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextFragment>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;

namespace {

// The marked parts of a text, as strings.
QStringList marked(const QString& text) {
    // Turns each range from markedRanges, read as a start and a length, back into the substring it
    // covers, so the cases below can compare plain strings.
    QStringList parts;
    for (const auto& range : AnswerView::markedRanges(text))
        parts << text.mid(range.start, range.length);
    return parts;
}

// Returns "<missing>" when no QLabel has that object name, so a missing label fails the comparison
// with a readable value and does not dereference null.
QString labelText(const QWidget& parent, const char* name) {
    const auto* label = parent.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

} // namespace

// A group runs from an opening bracket to the next closing one, and brackets are not paired. For
// example, "in [a [b] c] d" marks only "[a [b]", and the later "]" is left unmarked. An opener
// with no closer marks nothing, but it does not undo a group that closed before it. The empty "[]"
// still counts as a group.
TEST(AnswerView, MarksEveryBracketedGroupAndNothingElse) {
    const struct {
        QString text;
        QStringList expected;
    } cases[] = {
        {"The term is five years [1]. Rent rises yearly [2][3].", {"[1]", "[2]", "[3]"}},
        {"As noted [see above], it ends.", {"[see above]"}},
        {"Open [1 and never closed", {}},
        {"First [1] then [2 unclosed", {"[1]"}},
        {"in [a [b] c] d", {"[a [b]"}},
        {"No markers at all.", {}},
        {"[]", {"[]"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(marked(c.text), c.expected) << c.text.toStdString();

    // The rendered text colours exactly those groups, brackets included, in the accent.
    const QString html = AnswerView::renderedHtml("a [1] <b> & [2]", QColor(1, 2, 3), 3);
    // There are two groups, so the colour #010203 (from QColor(1, 2, 3)) appears exactly twice.
    // The text between the groups is HTML-escaped, not passed through as markup.
    EXPECT_EQ(html.count(QStringLiteral("color:#010203")), 2);
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt; &amp; ")));
    EXPECT_TRUE(html.contains(QStringLiteral("font-weight:600;\">[1]</span>")));
}

// Each count chooses its own sentence, singular for 1 and plural otherwise. When both counts are
// non-zero, the unsupported note comes before the uncited note. With both counts zero, there are
// no notes.
TEST(AnswerView, RemovalNotesForEachCount) {
    const struct {
        std::int64_t unsupported, uncited;
        QStringList expected;
    } cases[] = {
        {0, 0, {}},
        {1, 0, {"1 sentence removed: no passage contained its figures."}},
        {2, 0, {"2 sentences removed: no passage contained their figures."}},
        {0, 1, {"1 sentence without a citation removed."}},
        {0, 3, {"3 sentences without a citation removed."}},
        {2,
         1,
         {"2 sentences removed: no passage contained their figures.",
          "1 sentence without a citation removed."}},
    };
    for (const auto& c : cases) {
        CheckedAnswer checked;
        checked.droppedUnsupported = c.unsupported;
        checked.droppedUncited = c.uncited;
        EXPECT_EQ(AnswerView::removalNotes(checked), c.expected);
    }
}

// The detail line depends only on whether the model was called. In this state the view has no
// answer label and no chip row.
TEST(AnswerView, NotFoundStateNamesWhyAndKeepsTheNotes) {
    const struct {
        bool modelCalled;
        const char* detail;
    } cases[] = {{false, "Nothing in this matter matched the question."},
                 {true, "The passages found didn't support an answer."}};
    for (const auto& c : cases) {
        AnswerView view(notFoundAnswer(c.modelCalled));
        EXPECT_EQ(labelText(view, "notFoundTitle"), "Not found in these documents.");
        EXPECT_EQ(labelText(view, "notFoundDetail"), c.detail);
        EXPECT_EQ(view.findChild<QLabel*>("answerText"), nullptr);
        EXPECT_EQ(view.findChild<FlowChips*>(), nullptr);
        // The model-called sample dropped two uncited sentences.
        EXPECT_EQ(view.findChild<QLabel*>("removalNote1") != nullptr, c.modelCalled);
    }
}

// leaseAnswer() drops one unsupported sentence and cites three passages, so there is exactly one
// removal note and three chips. The chips' places come from the passages.
TEST(AnswerView, AnsweredStateShowsTextChipsAndNotes) {
    AnswerView view(leaseAnswer());
    const auto* text = view.findChild<QLabel*>("answerText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(text->text().contains("28 February 2029"));
    EXPECT_EQ(labelText(view, "removalNote1"),
              "1 sentence removed: no passage contained its figures.");
    EXPECT_EQ(view.findChild<QLabel*>("removalNote2"), nullptr);

    const auto chips = view.findChildren<CitationChip*>();
    ASSERT_EQ(chips.size(), 3);
    EXPECT_EQ(chips[0]->place(), "Maple Dental lease.pdf · p. 4");
    EXPECT_EQ(chips[2]->place(), "Amendment 2.docx · §3");
}

// A chip is made only for a cited number that has a passage in the answer. Number 7 is cited but
// the answer has only three passages, so it gets no chip. Chips follow the order of first
// citation: 1, then 3.
TEST(AnswerView, ChipsOnlyForCitedPassagesThatExistAndTheyOpenTheirNumber) {
    Answer answer = leaseAnswer();
    // Cites 1, 3 and a number beyond the answer's three passages.
    answer.checked.sentences = {{"Alpha [1].", {1}}, {"Beta [3][7].", {3, 7}}};
    AnswerView view(answer);
    const auto chips = view.findChildren<CitationChip*>();
    ASSERT_EQ(chips.size(), 2);
    EXPECT_EQ(chips[0]->number(), 1);
    EXPECT_EQ(chips[1]->number(), 3);
    EXPECT_EQ(view.findChild<CitationChip*>("citationChip7"), nullptr);

    // citationOpened carries the chip's number as its second argument, which is read below as an
    // int64.
    QSignalSpy opened(&view, &AnswerView::citationOpened);
    view.show();
    QTest::mouseClick(view.findChild<CitationChip*>("citationChip3"), Qt::LeftButton);
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(1).value<std::int64_t>(), 3);
    // The keyboard presses a focused chip too.
    auto* first = view.findChild<CitationChip*>("citationChip1");
    first->setFocus();
    QTest::keyClick(first, Qt::Key_Space);
    ASSERT_EQ(opened.count(), 2);
    EXPECT_EQ(opened.at(1).at(1).value<std::int64_t>(), 1);
}

// A range is a start and a length. For "Intro. " + passage, the first occurrence starts at 7 and
// runs for the passage's 27 characters. Only a 120-character prefix of the passage is searched
// for. So a 130-character passage whose page holds just 120 of its characters after "ab" still
// matches at 2 with length 120. When the page is found but the passage is not, the page text is
// shown with no range.
TEST(CitationSheet, HighlightsTheFirstOccurrenceOrThePrefixOrNothing) {
    const std::string passage = "Rent rises by 3% each year.";
    const std::string longPassage = std::string(130, 'x');
    const struct {
        std::optional<std::string> passageText; // none: no passage
        std::optional<std::string> page;
        QString text;
        std::optional<std::pair<qsizetype, qsizetype>> range;
        const char* why;
    } cases[] = {
        {std::nullopt, std::string("page"), "", std::nullopt, "no passage: empty text"},
        {passage, "Intro. " + passage + " Again: " + passage, "",
         std::pair<qsizetype, qsizetype>{7, 27}, "first of two occurrences"},
        {passage, std::nullopt, "", std::pair<qsizetype, qsizetype>{0, 27},
         "no page: the passage itself, all highlighted"},
        {longPassage, "ab" + std::string(120, 'x') + "y", "",
         std::pair<qsizetype, qsizetype>{2, 120}, "only the first 120 characters match"},
        {passage, std::string("Nothing alike here."), "", std::nullopt, "no match at all"},
    };
    for (const auto& c : cases) {
        std::optional<Passage> p;
        if (c.passageText) p = samplePassage(1, "Lease.pdf", "p. 2", 2, *c.passageText);
        const auto shown = CitationSheet::highlighted(p, c.page);
        // The shown text is the page when one is given, otherwise the passage's own text, and
        // empty when there is no passage.
        const QString expectedText =
            !c.passageText ? QString() : QString::fromStdString(c.page ? *c.page : *c.passageText);
        EXPECT_EQ(shown.text, expectedText) << c.why;
        EXPECT_EQ(shown.range, c.range) << c.why;
    }
    // Characters are counted as the user sees them: an accented letter made of two code points
    // counts once.
    const std::string combining = std::string(119, 'a') + "e\u0301" + "tail";
    // The prefix is 119 'a's plus "e" and a combining accent: 120 user-visible characters but 121
    // UTF-16 units. The page repeats that prefix after "<". The 120-character limit counts
    // graphemes, but the returned length is in code units, so it is 121.
    const auto p = samplePassage(1, "Lease.pdf", "p. 2", 2, combining);
    const auto shown =
        CitationSheet::highlighted(p, "<" + std::string(119, 'a') + "e\u0301" + "other>");
    ASSERT_TRUE(shown.range);
    EXPECT_EQ(shown.range->second, 121);
}

// The page is read from the matter's store by document id. "Clause 1. " is 10 characters, and the
// 24-character passage follows it, which gives (10, 24).
TEST(CitationSheet, ReadsThePageFromTheStoreAndFallsBackWhenItIsGone) {
    World world;
    AppModel app(world.options());
    app.newMatter("Lease");
    const std::string page = "Clause 1. The rent is due monthly. Clause 2. Keys.";
    const auto id =
        storeSampleDocument(*app.store(), "Lease.pdf", {{2, page}}, IngestedDocument::Kind::pdf);

    Answer answer = leaseAnswer();
    answer.passages[0] = samplePassage(id, "Lease.pdf", "p. 2", 2, "The rent is due monthly.");
    auto shown = CitationSheet::highlighted(app, answer.passage(1));
    EXPECT_EQ(shown.text.toStdString(), page);
    EXPECT_EQ(shown.range, (std::pair<qsizetype, qsizetype>{10, 24}));

    // After the document is removed the sheet shows the passage's own text, all highlighted.
    app.store()->remove(id);
    shown = CitationSheet::highlighted(app, answer.passage(1));
    EXPECT_EQ(shown.text, "The rent is due monthly.");
    EXPECT_EQ(shown.range, (std::pair<qsizetype, qsizetype>{0, 24}));

    // The sheet itself: header, caption, fixed size, the highlighted range in its text.
    QWidget window;
    window.show();
    CitationSheet sheet(app, answer, 1, &window);
    EXPECT_EQ(sheet.size(), QSize(640, 520));
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EXPECT_EQ(labelText(sheet, "sheetTitle"), "Lease.pdf");
    EXPECT_EQ(labelText(sheet, "sheetCaption"), "p. 2 · passage 1");
    const auto* body = sheet.findChild<QTextEdit*>("passageText");
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(body->isReadOnly());
    QTextCursor inside(body->document());
    inside.setPosition(5);
    EXPECT_TRUE(inside.charFormat().background().style() != Qt::NoBrush);

    // A number with no passage: empty name, a caption that begins with " · passage ".
    CitationSheet missing(app, answer, 9, &window);
    EXPECT_EQ(labelText(missing, "sheetTitle"), "");
    EXPECT_EQ(labelText(missing, "sheetCaption"), " · passage 9");
    EXPECT_TRUE(missing.findChild<QTextEdit*>("passageText")->toPlainText().isEmpty());
}

// Checks that the highlight lands on exactly the passage when the page text holds CR LF, lone CR,
// characters of more than one UTF-16 unit, combining marks and tabs.
TEST(CitationSheet, HighlightsExactlyThePassageInAnyPageText) {
    std::string crlfLease;
    // There are 80 clauses joined by CR LF. The day is clause % 28 + 1, so clause 40 pays on day
    // 13, clause 41 on day 14 and clause 80 on day 25. These match the passages below.
    for (int clause = 1; clause <= 80; ++clause)
        crlfLease += (clause > 1 ? "\r\n" : "") + std::string("Clause ") + std::to_string(clause) +
                     ". The tenant pays on day " + std::to_string(clause % 28 + 1) + ".";
    const struct {
        const char* what;
        std::string page;
        std::string passage;
    } cases[] = {
        {"CR LF line ends, mid-page", crlfLease,
         "Clause 40. The tenant pays on day 13.\r\nClause 41. The tenant pays on day 14."},
        {"CR LF line ends, end of the page", crlfLease, "Clause 80. The tenant pays on day 25."},
        {"lone CR line ends", "Rent.\rDeposit of 500.\rKeys on handover.\rEnd.",
         "Deposit of 500.\rKeys on handover."},
        {"characters outside the BMP", "\U0001F3E0 Flat \U0001D400. \U0001F511 Keys: two sets.",
         "\U0001F511 Keys: two sets."},
        {"combining marks", "Cafe\u0301 lease. The de\u0301po\u0302t is 500 euros. End.",
         "The de\u0301po\u0302t is 500 euros."},
        {"tabs", "Rent\t1,200\nDeposit\t500\nTerm\t5 years", "Deposit\t500"},
        {"all of them at once",
         "A\u0301\tb\r\n\U0001F4C4 c\rd\r\n\u2028Rent\t\U0001F4B6 1,200\r\nDue monthly.",
         "Rent\t\U0001F4B6 1,200\r\nDue monthly."},
    };

    World world;
    AppModel app(world.options());
    app.newMatter("Lease");
    std::vector<PageText> pages;
    for (const auto& c : cases)
        pages.push_back({int(pages.size()) + 1, c.page});
    const auto id = storeSampleDocument(*app.store(), "Lease.txt", pages);
    Answer answer = leaseAnswer();
    answer.passages.clear();
    for (const auto& c : cases) {
        const auto page = std::int64_t(answer.passages.size()) + 1;
        answer.passages.push_back(
            samplePassage(id, "Lease.txt", "\u00A7" + std::to_string(page), page, c.passage));
    }

    QWidget window;
    window.show();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        CitationSheet sheet(app, answer, std::int64_t(i) + 1, &window);
        const auto* body = sheet.findChild<QTextEdit*>("passageText");
        ASSERT_NE(body, nullptr);
        // The highlighted stretch of the shown document, block breaks read as line feeds.
        int first = -1, end = -1;
        // Walks every fragment and records the span from the first fragment whose UserProperty is
        // true to the end of the last one. This assumes the highlight is a single contiguous
        // stretch.
        for (QTextBlock block = body->document()->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (!fragment.charFormat().property(QTextFormat::UserProperty).toBool()) continue;
                if (first < 0) first = fragment.position();
                end = fragment.position() + fragment.length();
            }
        }
        QString highlighted;
        if (first >= 0) {
            QTextCursor cursor(body->document());
            cursor.setPosition(first);
            cursor.setPosition(end, QTextCursor::KeepAnchor);
            // selectedText reports block breaks as U+2029. They are turned into line feeds here so
            // the text can be compared with the passage.
            highlighted = cursor.selectedText().replace(QChar::ParagraphSeparator, u'\n');
        }
        QString expected = QString::fromStdString(cases[i].passage);
        // CR LF is replaced before lone CR. In the other order, each CR LF would become two line
        // feeds and no longer match a single block break.
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
        EXPECT_EQ(highlighted.toStdString(), expected.toStdString()) << cases[i].what;
    }
}

// Return triggers the default Done button and finishes with Accepted; Escape rejects. Either key
// finishes the sheet exactly once and hides it. A new sheet is made for each key.
TEST(CitationSheet, ReturnPressesDoneAndEscapeCloses) {
    World world;
    AppModel app(world.options());
    QWidget window;
    window.show();
    for (const auto key : {Qt::Key_Return, Qt::Key_Escape}) {
        CitationSheet sheet(app, leaseAnswer(), 2, &window);
        QSignalSpy finished(&sheet, &QDialog::finished);
        sheet.open();
        // Waiting for exposure ensures the key click reaches a dialog that is actually on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        auto* done = sheet.findChild<QPushButton*>("doneButton");
        EXPECT_TRUE(done->isDefault());
        QTest::keyClick(&sheet, key);
        EXPECT_EQ(finished.count(), 1);
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(finished.at(0).at(0).toInt(),
                  key == Qt::Key_Return ? QDialog::Accepted : QDialog::Rejected);
    }
}

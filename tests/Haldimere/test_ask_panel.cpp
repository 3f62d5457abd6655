// The ask panel: when a question may be sent and what the field says otherwise, sending with
// the button, Return and Ctrl+Return, the turns' states, auto-scroll and the citation sheet.
#include "AppModelTestAccess.h"
#include "AppModelTesting.h"
#include "ViewSamples.h"

#include "Haldimere/views/AskPanel.h"
#include "Haldimere/views/CitationChip.h"
#include "Haldimere/views/CitationSheet.h"
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/QuestionField.h"
#include "Haldimere/views/TurnView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;

namespace {

// A selected matter in a scratch library, with the panel over it shown in a window.
struct Workspace {
    World world;
    AppModel app{world.options()};
    std::string matterID;
    std::unique_ptr<AskPanel> panel;

    Workspace() {
        app.newMatter("Lease");
        matterID = *app.selected();
        panel = std::make_unique<AskPanel>(app, QString::fromStdString(matterID));
        panel->resize(640, 480);
        panel->show();
    }
    QuestionField* field() const { return panel->findChild<QuestionField*>("questionField"); }
    QToolButton* send() const { return panel->findChild<QToolButton*>("sendButton"); }
    QWidget* introduction() const { return panel->findChild<QWidget*>("introduction"); }
    QList<TurnView*> turnViews() const { return panel->findChildren<TurnView*>("turnView"); }
    // A real ready model and a stored document, so that AppModel::ask() runs for real.
    void makeAskable() {
        world.installModel("m");
        app.useInstalled("m");
        ASSERT_TRUE(waitUntil([&] { return app.model().isReady(); }));
        storeSampleDocument(*app.store(), "Lease.txt", {{1, "The rent is due monthly."}});
        app.reloadDocuments();
        ASSERT_FALSE(app.documents().empty());
    }
    void setTurns(std::vector<Turn> turns) {
        AppModelTestAccess::setTurns(app, matterID, std::move(turns));
    }
};

} // namespace

TEST(AskPanel, PromptAndEnabledStatesFollowModelDocumentsAndAsking) {
    Workspace w;
    const struct {
        bool ready, documents, asking;
        const char* prompt;
    } cases[] = {
        {false, false, false, "Choose a model first (top right)"},
        {false, true, false, "Choose a model first (top right)"},
        {true, false, false, "Add documents to ask about them"},
        {true, true, true, "Reading…"},
        {true, true, false, "Ask about these documents"},
    };
    for (const auto& c : cases) {
        AppModelTestAccess::setModel(w.app, c.ready ? readyModel() : ModelState::loading("m"));
        w.app.setDocuments(c.documents ? leaseDocuments() : std::vector<DocumentInfo>{});
        AppModelTestAccess::setAsking(w.app, c.asking);
        const bool canAsk = c.ready && c.documents && !c.asking;
        EXPECT_EQ(w.field()->placeholderText(), QString::fromUtf8(c.prompt));
        EXPECT_EQ(w.panel->canAsk(), canAsk);
        EXPECT_EQ(w.field()->isEnabled(), canAsk) << c.prompt;
        EXPECT_FALSE(w.send()->isEnabled());
    }
    // Ready with documents: the button waits for a character; spaces count.
    w.field()->setFocus();
    QTest::keyClicks(w.field(), "  ");
    EXPECT_TRUE(w.send()->isEnabled());
    EXPECT_TRUE(w.send()->property("accent").toBool());
    w.field()->clear();
    EXPECT_FALSE(w.send()->isEnabled());
    EXPECT_FALSE(w.send()->property("accent").toBool());
}

TEST(AskPanel, ButtonReturnAndCtrlReturnEachSendOnce) {
    Workspace w;
    w.makeAskable();
    const struct {
        const char* how;
        std::function<void(Workspace&)> press;
    } cases[] = {
        {"button", [](Workspace& w) { QTest::mouseClick(w.send(), Qt::LeftButton); }},
        {"Return", [](Workspace& w) { QTest::keyClick(w.field(), Qt::Key_Return); }},
        {"Ctrl+Return",
         [](Workspace& w) { QTest::keyClick(w.field(), Qt::Key_Return, Qt::ControlModifier); }},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        w.field()->setFocus();
        QTest::keyClicks(w.field(), "  What is due? ");
        EXPECT_EQ(w.field()->text(), "  What is due? ") << c.how;
        EXPECT_TRUE(w.send()->isEnabled()) << c.how;
        c.press(w);
        ++expected;
        ASSERT_EQ(w.app.turns(w.matterID).size(), expected) << c.how;
        EXPECT_EQ(w.app.turns(w.matterID).back().question, "What is due?") << c.how;
        EXPECT_TRUE(w.field()->text().isEmpty()) << c.how;
        ASSERT_TRUE(waitUntil([&] { return !w.app.asking(); })) << c.how;
    }
    // Only spaces: the field empties and no turn is added.
    QTest::keyClicks(w.field(), "   ");
    QTest::keyClick(w.field(), Qt::Key_Return);
    EXPECT_TRUE(w.field()->text().isEmpty());
    EXPECT_EQ(w.app.turns(w.matterID).size(), expected);
    // Shift+Return starts a new line instead of sending.
    QTest::keyClicks(w.field(), "a");
    QTest::keyClick(w.field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(w.field()->text(), "a\n");
    EXPECT_EQ(w.app.turns(w.matterID).size(), expected);
}

TEST(AskPanel, FieldGrowsToFourLinesThenScrolls) {
    Workspace w;
    AppModelTestAccess::setModel(w.app, readyModel());
    w.app.setDocuments(leaseDocuments());
    const int oneLine = w.field()->height();
    int previous = oneLine;
    for (int lines = 2; lines <= 6; ++lines) {
        QTest::keyClick(w.field(), Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(w.field(), "line");
        EXPECT_EQ(w.field()->visibleLines(), std::min(lines, 4));
        if (lines <= 4)
            EXPECT_GT(w.field()->height(), previous);
        else
            EXPECT_EQ(w.field()->height(), previous);
        previous = w.field()->height();
    }
}

TEST(AskPanel, TurnStatesFromSearchingToAnsweredOrFailed) {
    Workspace w;
    EXPECT_TRUE(w.introduction()->isVisible());
    w.setTurns({runningTurn("t1", "When does it end?", "")});
    EXPECT_FALSE(w.introduction()->isVisible());
    ASSERT_EQ(w.turnViews().size(), 1);
    TurnView* view = w.turnViews().front();
    auto progress = [&] { return view->findChild<QLabel*>("progressText"); };
    EXPECT_EQ(progress()->text(), "Searching this matter…");

    // The first streamed text switches the line; the text itself is never shown.
    AppModelTestAccess::changeTurn(w.app, w.matterID, 0,
                                   [](Turn& t) { t.streaming = "SECRET-STREAM"; });
    EXPECT_EQ(progress()->text(), "Writing, then checking every citation…");
    for (const QLabel* label : w.panel->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("SECRET-STREAM"));
    EXPECT_EQ(w.turnViews().front(), view); // the same view, updated in place

    AppModelTestAccess::changeTurn(w.app, w.matterID, 0, [](Turn& t) { t.answer = leaseAnswer(); });
    QApplication::processEvents();
    EXPECT_EQ(view->findChild<QWidget*>("progressLine"), nullptr);
    EXPECT_NE(view->findChild<QWidget*>("answerView"), nullptr);

    // A failed turn shows the question and the message only.
    w.setTurns({failedTurn("t2", "Why?", "The model stopped.")});
    QApplication::processEvents();
    ASSERT_EQ(w.turnViews().size(), 1);
    TurnView* failed = w.turnViews().front();
    EXPECT_EQ(failed->findChild<QLabel*>("errorText")->text(), "The model stopped.");
    EXPECT_EQ(failed->findChild<QWidget*>("answerView"), nullptr);
    EXPECT_EQ(failed->findChild<QWidget*>("progressLine"), nullptr);
}

TEST(AskPanel, TranscriptFollowsTheNewestTurnUnlessScrolledUp) {
    Workspace w;
    std::vector<Turn> turns;
    for (int i = 0; i < 12; ++i)
        turns.push_back(
            answeredTurn("a" + std::to_string(i), "Question " + std::to_string(i), leaseAnswer()));
    w.setTurns(turns);
    QScrollBar* bar = w.panel->transcript()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));

    // A new question scrolls to its turn even from higher up; its answer and chips, arriving
    // later, stay in view.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    turns.push_back(runningTurn("new", "Last question", ""));
    w.setTurns(turns);
    ASSERT_TRUE(waitUntil([&] { return bar->value() == bar->maximum(); }));
    const int beforeAnswer = bar->maximum();
    AppModelTestAccess::changeTurn(w.app, w.matterID, 12,
                                   [](Turn& t) { t.answer = leaseAnswer(); });
    ASSERT_TRUE(
        waitUntil([&] { return bar->maximum() > beforeAnswer && bar->value() == bar->maximum(); }));

    // Scrolled up by the person, the transcript stays where they put it.
    turns = w.app.turns(w.matterID);
    turns.push_back(runningTurn("next", "Another question", ""));
    w.setTurns(turns);
    ASSERT_TRUE(waitUntil([&] { return bar->value() == bar->maximum(); }));
    // The scroll to the new turn has ended before the person scrolls.
    QTest::qWait(600);
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int scrolledTo = bar->value();
    ASSERT_LT(scrolledTo, bar->maximum());
    AppModelTestAccess::changeTurn(w.app, w.matterID, 13,
                                   [](Turn& t) { t.answer = leaseAnswer(); });
    QTest::qWait(400);
    EXPECT_EQ(bar->value(), scrolledTo);

    // Another matter with a different count scrolls to its last turn.
    AppModelTestAccess::setTurns(w.app, "other", {runningTurn("o1", "Other", "")});
    w.panel->setMatterID("other");
    EXPECT_EQ(w.turnViews().size(), 1);
    w.panel->setMatterID(QString::fromStdString(w.matterID));
    ASSERT_TRUE(waitUntil([&] { return bar->value() == bar->maximum(); }));
}

// The field is disabled while an answer is written; once it ends, what is typed goes into it.
TEST(AskPanel, QuestionFieldTakesTheKeyboardBackWhenTheAnswerEnds) {
    Workspace w;
    w.makeAskable();
    w.panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.panel.get()));
    w.field()->setFocus();
    QTest::keyClicks(w.field(), "What is due?");
    QTest::keyClick(w.field(), Qt::Key_Return);
    ASSERT_TRUE(w.app.asking());
    EXPECT_FALSE(w.field()->isEnabled());
    // Meanwhile the keyboard rests on nothing that a typed key would press.
    EXPECT_EQ(qobject_cast<QAbstractButton*>(QApplication::focusWidget()), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !w.app.asking(); }));
    EXPECT_EQ(QApplication::focusWidget(), w.field());
    QTest::keyClicks(QApplication::focusWidget(), "And when?");
    EXPECT_EQ(w.field()->text(), "And when?");
}

TEST(AskPanel, ChipOpensTheSheetAndClosingItClearsShown) {
    Workspace w;
    w.setTurns({answeredTurn("t1", "When?", leaseAnswer())});
    QApplication::processEvents();
    auto* chip = w.panel->findChild<CitationChip*>("citationChip2");
    ASSERT_NE(chip, nullptr);
    QTest::mouseClick(chip, Qt::LeftButton);
    ASSERT_TRUE(w.panel->shown());
    EXPECT_EQ(w.panel->shown()->second, 2);
    ASSERT_NE(w.panel->sheet(), nullptr);
    EXPECT_TRUE(w.panel->sheet()->isVisible());
    EXPECT_EQ(w.panel->sheet()->number(), 2);

    QTest::mouseClick(w.panel->sheet()->findChild<QPushButton*>("doneButton"), Qt::LeftButton);
    EXPECT_FALSE(w.panel->shown());

    QTest::mouseClick(chip, Qt::LeftButton);
    ASSERT_TRUE(w.panel->shown());
    QTest::keyClick(w.panel->sheet(), Qt::Key_Escape);
    EXPECT_FALSE(w.panel->shown());
}

TEST(AskPanel, StreamedUpdatesDoNotRebuildOrRelayoutTheTranscript) {
    Workspace w;
    std::vector<Turn> turns;
    for (int i = 0; i < 5; ++i)
        turns.push_back(answeredTurn("a" + std::to_string(i), "Q", leaseAnswer()));
    turns.push_back(runningTurn("live", "Live", ""));
    w.setTurns(turns);
    QApplication::processEvents();
    const auto before = w.turnViews();
    for (int token = 1; token <= 50; ++token) {
        AppModelTestAccess::changeTurn(w.app, w.matterID, 5,
                                       [](Turn& t) { t.streaming += " word"; });
    }
    EXPECT_EQ(w.turnViews(), before);
}

TEST(AskPanel, SwitchingToDarkRecoloursTheSendButtonAndChipsLive) {
    const QPalette saved = QApplication::palette();
    useAppearance("light");
    Workspace w;
    AppModelTestAccess::setModel(w.app, readyModel());
    w.app.setDocuments(leaseDocuments());
    w.setTurns({answeredTurn("t1", "When?", leaseAnswer())});
    QTest::keyClicks(w.field(), "When?");
    // A point on the send glyph's disc, left of its arrow.
    auto sendColour = [&] { return w.send()->icon().pixmap(24).toImage().pixelColor(4, 12).rgb(); };
    auto chipNumberColour = [&] {
        auto* chip = w.panel->findChild<CitationChip*>("citationChip1");
        const QImage image = chip->grab().toImage();
        // The darkest or lightest pixel of the number's column, whichever differs most from
        // the capsule, is the accent-coloured digit.
        QColor found;
        int best = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 10; x < 16; ++x) {
                const QColor c = image.pixelColor(x, y);
                const int distance = std::abs(c.green() - image.pixelColor(2, y).green());
                if (distance > best) {
                    best = distance;
                    found = c;
                }
            }
        return found;
    };
    EXPECT_EQ(sendColour(), MereColor::lightAppearance().rgb());
    const QColor lightDigit = chipNumberColour();

    // A window hears of the new application palette through a posted event.
    useAppearance("dark");
    QApplication::processEvents();
    EXPECT_EQ(sendColour(), MereColor::darkAppearance().rgb());
    const QColor darkDigit = chipNumberColour();
    EXPECT_GT(darkDigit.lightness(), lightDigit.lightness() + 60);
    QApplication::setPalette(saved);
}

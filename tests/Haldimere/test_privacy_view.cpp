// The privacy sheet: its facts grid, the connection test that runs off the main thread and shows
// its results only when it has ended, and the Copy button.
#include "Haldimere/views/PrivacyView.h"

#include "AppModelTesting.h"
#include "WindowRenders.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>

using namespace haldimere;
using namespace haldimere::desktop;
using haldimere::desktop::testing::Gate;
using haldimere::desktop::testing::waitUntil;

namespace {

// Reads the text of the named label.
QString valueOf(const PrivacyView& view, const char* name) {
    return view.findChild<QLabel*>(name)->text();
}

// Only labels visible within the view are kept, because hidden rows stay among its children.
std::vector<QLabel*> visibleNamed(const QWidget& view, const char* name) {
    std::vector<QLabel*> found;
    for (QLabel* label : view.findChildren<QLabel*>(name))
        if (label->isVisibleTo(&view)) found.push_back(label);
    return found;
}

// One attempt for each outcome; EPERM and EACCES are both blocked by the system, with different
// codes.
const std::vector<ConnectionAttempt> everyOutcome = {
    {"one.example:443", ConnectionAttempt::Outcome::blockedBySystem(EPERM)},
    {"two.example:443", ConnectionAttempt::Outcome::blockedBySystem(EACCES)},
    {"three.example:443", ConnectionAttempt::Outcome::failed(ENETUNREACH)},
    {"four.example:443", ConnectionAttempt::Outcome::connected()},
    {"five.example:443", ConnectionAttempt::Outcome::timedOut()},
};

} // namespace

// The facts grid: a team ID shows "Not signed" when absent. One known team ID is preceded by a
// name, and any other is shown alone. The code hash is cut to 20 characters plus an ellipsis,
// "abc" also gets an ellipsis, and a missing hash shows an em dash.
TEST(PrivacyView, FactsFollowTheIdentity) {
    const std::string hash40 = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        bool sandboxed;
        bool network;
        std::optional<std::string> team;
        std::optional<std::string> cdhash;
        const char* sandboxedText;
        const char* networkText;
        QString signedBy;
        QString codeHash;
    };
    const Case cases[] = {
        {true, false, std::nullopt, std::nullopt, "Yes", "None", "Not signed",
         QString(QChar(0x2014))},
        {false, true, "K4TQ8WRZ3N", hash40, "No (development build)", "Present",
         "glimmerstead (K4TQ8WRZ3N)", "0123456789abcdef0123" + QString(QChar(0x2026))},
        {true, false, "OTHERTEAM1", "abc", "Yes", "None", "OTHERTEAM1",
         "abc" + QString(QChar(0x2026))},
        // A code hash without a team is still "Not signed".
        {true, false, std::nullopt, hash40, "Yes", "None", "Not signed",
         "0123456789abcdef0123" + QString(QChar(0x2026))},
    };
    for (const Case& c : cases) {
        CodeIdentity identity;
        identity.sandboxed = c.sandboxed;
        identity.networkEntitlement = c.network;
        identity.teamID = c.team;
        identity.cdhash = c.cdhash;
        // The probe returns no attempts; only the facts are read here.
        PrivacyView view(identity, [](double) { return std::vector<ConnectionAttempt>{}; });
        EXPECT_EQ(valueOf(view, "sandboxedValue"), c.sandboxedText);
        EXPECT_EQ(valueOf(view, "networkValue"), c.networkText);
        EXPECT_EQ(valueOf(view, "signedByValue"), c.signedBy);
        EXPECT_EQ(valueOf(view, "codeHashValue"), c.codeHash);
        // The view is 620 wide for every identity.
        EXPECT_EQ(view.width(), 620);
    }
}

TEST(PrivacyView, TestRunsOffTheMainThreadAndShowsEveryOutcomeWhenItEnds) {
    Gate gate;
    std::thread::id probeThread;
    double askedTimeout = 0;
    // The probe records its thread and the timeout it was given, then blocks at the gate so the
    // running state can be checked.
    PrivacyView view(CodeIdentity{}, [&](double timeout) {
        probeThread = std::this_thread::get_id();
        askedTimeout = timeout;
        gate.wait();
        return everyOutcome;
    });
    view.show();
    auto* button = view.findChild<QPushButton*>("tryToConnect");
    // Before the first test: the text and the button, no rows.
    EXPECT_FALSE(view.findChild<QWidget*>("attemptRows")->isVisible());
    EXPECT_EQ(button->text(), "Try to connect");

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(view.running());
    // While running, the button reads "Trying…" and is disabled.
    EXPECT_EQ(button->text(), QString("Trying") + QChar(0x2026));
    EXPECT_FALSE(button->isEnabled());
    // No result rows are shown until the probe has ended.
    EXPECT_TRUE(visibleNamed(view, "attemptText").empty());
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !view.running(); }));
    EXPECT_NE(probeThread, std::this_thread::get_id());
    // The view asks for a 4-second timeout.
    EXPECT_EQ(askedTimeout, 4.0);
    EXPECT_EQ(view.attempts(), everyOutcome);
    EXPECT_TRUE(button->isEnabled());

    auto texts = visibleNamed(view, "attemptText");
    auto symbols = visibleNamed(view, "attemptSymbol");
    ASSERT_EQ(texts.size(), everyOutcome.size());
    ASSERT_EQ(symbols.size(), everyOutcome.size());
    // Blocked attempts show a raised hand, failed and timed-out ones a question mark, and the
    // connected one an octagon.
    const char* expectedSymbols[] = {"hand.raised.fill", "hand.raised.fill", "questionmark.circle",
                                     "exclamationmark.octagon.fill", "questionmark.circle"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i]->text().toStdString(), everyOutcome[i].plain());
        EXPECT_EQ(symbols[i]->property("symbol").toString(), expectedSymbols[i]);
    }
    // Same outcome, same colour; the connected row is the only red one.
    auto colour = [&](std::size_t i) { return texts[i]->palette().color(QPalette::WindowText); };
    EXPECT_EQ(colour(0), colour(1));
    EXPECT_EQ(colour(2), colour(4));
    for (std::size_t i : {0u, 1u, 2u, 4u})
        EXPECT_NE(colour(3), colour(i));

    // A second test empties the rows at once.
    Gate second;
    PrivacyView again(CodeIdentity{}, [&](double) {
        second.wait();
        return everyOutcome;
    });
    again.show();
    again.prove();
    // A second prove while the first runs starts no new probe.
    again.prove(); // ignored while running
    // Rows from any earlier result are cleared as soon as the test starts.
    EXPECT_TRUE(visibleNamed(again, "attemptText").empty());
    second.open();
    ASSERT_TRUE(waitUntil([&] { return !again.running(); }));
    EXPECT_EQ(visibleNamed(again, "attemptText").size(), everyOutcome.size());

    // The render uses the real code identity and two blocked attempts. The third argument runs the
    // test and waits for it to end before the image is taken.
    desktop::testing::renderLightAndDark(
        "privacy-view",
        [] {
            return std::make_unique<PrivacyView>(CodeIdentity::current(), [](double) {
                return std::vector<ConnectionAttempt>{
                    {"1.1.1.1:443 (Cloudflare)",
                     ConnectionAttempt::Outcome::blockedBySystem(EPERM)},
                    {"8.8.8.8:443 (Google)", ConnectionAttempt::Outcome::blockedBySystem(EPERM)}};
            });
        },
        [](QWidget& widget) {
            auto& sheet = static_cast<PrivacyView&>(widget);
            sheet.prove();
            waitUntil([&] { return !sheet.running(); });
        });
}

TEST(PrivacyView, CopyReplacesTheClipboardWithTheCommandAlone) {
    // setMimeData takes ownership of mime, so it is not deleted here.
    auto* mime = new QMimeData;
    mime->setImageData(QImage(4, 4, QImage::Format_ARGB32));
    mime->setHtml("<b>earlier</b>");
    QGuiApplication::clipboard()->setMimeData(mime);
    PrivacyView view(CodeIdentity{});
    view.findChild<QPushButton*>("copyCommand")->click();
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    // After Copy, the clipboard holds the command as plain text only; the earlier image and HTML
    // are gone.
    EXPECT_EQ(now->text(), CodeIdentity::verifyCommand);
    EXPECT_FALSE(now->hasImage());
    EXPECT_FALSE(now->hasHtml());
    // The command shown on the sheet is the same text that is copied.
    EXPECT_EQ(view.findChild<QLabel*>("verifyCommand")->text(), CodeIdentity::verifyCommand);
}

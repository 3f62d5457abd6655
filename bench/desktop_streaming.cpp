// Streaming cost of the ask panel: the time to take in one streamed piece of an answer at its
// 50th and its 2,000th token, in a conversation that already holds 20 answered turns. Each
// measurement covers the turn's update, the panel's handling of it and the event processing
// that follows (layout and painting), as the program's event loop would run them.
#include "../tests/Haldimere/support/AppModelTestAccess.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/AskPanel.h"
#include "bench/support/Statistics.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::bench;

namespace {

Answer answer(int n) {
    Answer a;
    a.question = "Question " + std::to_string(n);
    for (int p = 1; p <= 4; ++p) {
        Passage passage;
        passage.documentID = p;
        passage.documentName = "Document " + std::to_string(p) + ".pdf";
        passage.locator = "p. " + std::to_string(p + n);
        passage.page = p + n;
        passage.text = std::string(600, 'x');
        a.passages.push_back(passage);
    }
    a.checked.sentences = {{"The lease runs for five years from 1 March 2024 [1].", {1}},
                           {"Rent rises by 3% each year on the anniversary [2][3].", {2, 3}},
                           {"The tenant insures the contents [4].", {4}}};
    a.checked.droppedUncited = n % 2;
    a.modelCalled = true;
    return a;
}

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Times {
    double first = 0; // the first token, which switches the turn's progress line
    double at50 = 0;
    double at2000 = 0;
};

// One run: the times of tokens 1, 50 and 2,000.
Times run(AppModel& app, const std::string& matterID, AskPanel& panel) {
    std::vector<Turn> turns;
    for (int i = 0; i < 20; ++i) {
        Turn turn;
        turn.id = "answered-" + std::to_string(i);
        turn.question = "What does clause " + std::to_string(i) + " say about the rent?";
        turn.answer = answer(i);
        turns.push_back(turn);
    }
    Turn live;
    live.id = "live";
    live.question = "What happens at the end of the term?";
    turns.push_back(live);
    AppModelTestAccess::setTurns(app, matterID, turns);
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();

    std::string reply;
    Times times;
    for (int token = 1; token <= 2000; ++token) {
        const auto start = std::chrono::steady_clock::now();
        reply += " word";
        // As AppModel does: the turn's streaming text is replaced by the whole reply so far.
        AppModelTestAccess::changeTurn(app, matterID, 20, [&](Turn& t) { t.streaming = reply; });
        QApplication::processEvents();
        const double elapsed = milliseconds(std::chrono::steady_clock::now() - start);
        if (token == 1) times.first = elapsed;
        if (token == 50) times.at50 = elapsed;
        if (token == 2000) times.at2000 = elapsed;
    }
    (void)panel;
    return times;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir scratch;
    AppModel::Options options;
    options.support = std::filesystem::path(scratch.filePath("support").toStdString());
    options.sharedModels = [] { return std::optional<std::filesystem::path>(); };
    options.settings =
        std::make_shared<QSettings>(scratch.filePath("settings.ini"), QSettings::IniFormat);
    options.catalog = scratch.filePath("none.json");
    options.ramGB = 16;
    options.identity = CodeIdentity::identity(std::nullopt, std::nullopt, {});
    options.appVersion = "bench";
    AppModel app(options);
    app.newMatter("Bench");
    const std::string matterID = *app.selected();

    AskPanel panel(app, QString::fromStdString(matterID));
    panel.resize(720, 640);
    panel.show();

    std::vector<double> first, at50, at2000;
    for (int i = 0; i < 7; ++i) {
        const Times times = run(app, matterID, panel);
        first.push_back(times.first);
        at50.push_back(times.at50);
        at2000.push_back(times.at2000);
    }
    const double fifty = median(at50), twoThousand = median(at2000);
    std::printf("append one streamed token, 20 answered turns above, median of 7 runs:\n");
    std::printf("  at token 1:     %.4f ms (the progress line changes)\n", median(first));
    std::printf("  at token 50:    %.4f ms\n", fifty);
    std::printf("  at token 2,000: %.4f ms\n", twoThousand);
    std::printf("  ratio:          %.2f (goal: at most 1.5, both under 4 ms)\n",
                twoThousand / fifty);
    return 0;
}

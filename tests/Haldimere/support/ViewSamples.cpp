// Sample values shaped like the core's output for a small lease matter.
#include "ViewSamples.h"

#include <memory>
#include <utility>

namespace haldimere::desktop::testing {

Passage samplePassage(std::int64_t documentID, const std::string& documentName,
                      const std::string& locator, std::int64_t page, const std::string& text) {
    Passage passage;
    // Derived from document and page: document 2, page 3 gives 203; ids stay distinct while pages
    // stay under 100 and each document has one sample per page.
    passage.id = documentID * 100 + page;
    passage.documentID = documentID;
    passage.documentName = documentName;
    passage.locator = locator;
    passage.page = page;
    passage.text = text;
    return passage;
}

Answer leaseAnswer() {
    Answer answer;
    answer.question = "When does the lease end, and how does the rent change?";
    // The citation numbers in the sentences below refer to these passages in this order: the lease
    // term, the rent increase, then the amendment.
    answer.passages = {
        samplePassage(1, "Maple Dental lease.pdf", "p. 4", 4,
                      "The term of this lease is five (5) years, beginning on 1 March 2024 and "
                      "ending on 28 February 2029."),
        samplePassage(1, "Maple Dental lease.pdf", "p. 7", 7,
                      "Base rent shall increase by three percent (3%) on each anniversary of the "
                      "commencement date."),
        samplePassage(2, "Amendment 2.docx", "§3", 3,
                      "The parties agree that the annual increase applies from the first "
                      "anniversary onward."),
    };
    // Each sentence pairs its text with the passage numbers it cites, and the bracketed markers in
    // the text repeat those numbers.
    answer.checked.sentences = {
        {"The lease runs for five years, from 1 March 2024 to 28 February 2029 [1].", {1}},
        {"Rent rises by 3% on each anniversary of the start date, beginning with the first "
         "anniversary [2][3].",
         {2, 3}},
    };
    // One removed sentence is counted, while two kept sentences are shown.
    answer.checked.droppedUnsupported = 1;
    answer.modelCalled = true;
    return answer;
}

Answer notFoundAnswer(bool modelCalled) {
    Answer answer;
    answer.question = "Who is the landlord's insurer?";
    answer.modelCalled = modelCalled;
    // With modelCalled, one passage that does not answer the question is attached and two
    // sentences are counted as removed for lacking citations; without it, no passages or removals
    // are set.
    if (modelCalled) {
        answer.passages = {samplePassage(1, "Maple Dental lease.pdf", "p. 9", 9,
                                         "The tenant shall insure the premises.")};
        answer.checked.droppedUncited = 2;
    }
    return answer;
}

Turn runningTurn(const std::string& id, const std::string& question, const std::string& streamed) {
    Turn turn;
    turn.id = id;
    turn.question = question;
    // Only the streamed text so far is set, with no answer or error.
    turn.streaming = streamed;
    return turn;
}

Turn answeredTurn(const std::string& id, const std::string& question, Answer answer) {
    Turn turn;
    turn.id = id;
    turn.question = question;
    turn.answer = std::move(answer);
    // Streaming holds "done" alongside the answer.
    turn.streaming = "done";
    return turn;
}

Turn failedTurn(const std::string& id, const std::string& question, const std::string& error) {
    Turn turn;
    turn.id = id;
    turn.question = question;
    // Only the error is set; no answer or streamed text.
    turn.error = error;
    return turn;
}

DocumentInfo sampleDocument(std::int64_t id, const std::string& name, IngestedDocument::Kind kind,
                            std::int64_t pages) {
    DocumentInfo document;
    document.id = id;
    document.name = name;
    document.kind = kind;
    document.pages = pages;
    return document;
}

std::int64_t storeSampleDocument(MatterStore store, const std::string& name,
                                 std::vector<PageText> pages, IngestedDocument::Kind kind) {
    IngestedDocument document;
    document.name = name;
    // The hash is taken of the name, not of file bytes, so two samples with the same name get the
    // same sha256.
    document.sha256 = Ingest::sha256(name);
    document.kind = kind;
    document.pages = std::move(pages);
    store.add(document);
    // The id is read back as the last entry of documents() after the add.
    return store.documents().back().id;
}

std::vector<DocumentInfo> leaseDocuments() {
    using Kind = IngestedDocument::Kind;
    // Identifiers 1 and 2 match the documentID values used by the lease answer's passages.
    return {
        sampleDocument(1, "Maple Dental lease.pdf", Kind::pdf, 12),
        sampleDocument(2, "Amendment 2.docx", Kind::docx, 3),
        sampleDocument(3,
                       "Letter from the landlord about the car park and the shared entrance "
                       "hall, with the revised cleaning schedule attached.rtf",
                       Kind::rtf, 1),
        sampleDocument(4, "Notes.txt", Kind::text, 1),
    };
}

ModelState readyModel() {
    ModelCheck check;
    check.folderName = "small-model";
    // 64 characters, the length of a hexadecimal SHA-256 digest.
    check.folderSha256 = std::string(64, 'a');
    check.bytes = 1000;
    return ModelState::ready(check);
}

} // namespace haldimere::desktop::testing

#include "Haldimere/views/MereColor.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QSaveFile>
#include <QStyle>
#include <QStyleFactory>

namespace haldimere::desktop::testing {

QPalette lightPalette() {
    // The palette comes from a style object made just for this and deleted on return, so the
    // application's current style is left alone.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

QPalette darkPalette() {
    QPalette p;
    // The window colour also fills AlternateBase and the disabled Base below.
    const QColor window(45, 45, 48), base(32, 32, 35), text(232, 232, 232);
    const QColor disabledText(130, 130, 134), button(58, 58, 62);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 154));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(80, 80, 84));
    p.setColor(QPalette::Midlight, QColor(66, 66, 70));
    p.setColor(QPalette::Mid, QColor(40, 40, 43));
    p.setColor(QPalette::Dark, QColor(24, 24, 26));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(52, 100, 82));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(115, 194, 158));
    // All three text roles share one grey when disabled, and disabled fields take the window
    // colour, so disabled widgets read as greyed out.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Base, window);
    p.setColor(QPalette::Disabled, QPalette::Button, QColor(50, 50, 54));
    return p;
}

void useAppearance(const QString& appearance) {
    // Switches to Fusion only when another style is active, comparing names without regard to
    // case, so repeated calls keep the style object they find.
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStringLiteral("Fusion"));
    // Tinted with the accent, as the program tints the application palette.
    QApplication::setPalette(
        MereColor::tinted(appearance == QLatin1String("dark") ? darkPalette() : lightPalette()));
}

QImage saveScreenshot(QWidget& widget, QSize size, const QString& name) {
    // Resizing before show lets the widget lay out at its final size; five rounds of processEvents
    // let posted layout and paint events run before grab().
    widget.resize(size);
    widget.show();
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    const QImage image = widget.grab().toImage();
    // Kept pictures are written only when asked for (HALDIMERE_SCREENSHOT_DIR=docs/screenshots
    // refreshes the repository's), so a test run never changes the source tree.
    const QString folder = qEnvironmentVariable("HALDIMERE_SCREENSHOT_DIR");
    // The grabbed image is returned either way, so a test can check it whether or not it is saved.
    if (folder.isEmpty()) return image;
    QDir().mkpath(folder);
    // Written whole or not at all: two builds may render the same picture at once.
    QSaveFile file(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    // If open or save fails, commit is never called, so QSaveFile discards its temporary file and
    // any earlier picture stays.
    if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG")) file.commit();
    return image;
}

} // namespace haldimere::desktop::testing

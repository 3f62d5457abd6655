// Sample answers, turns, documents and model states for the views' tests and screenshots.
#pragma once

#include "Haldimere/state/ModelState.h"
#include "Haldimere/state/Turn.h"
#include "HaldimereCore/answering/Answerer.h"
#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/store/MatterStore.h"

#include <string>
#include <vector>

namespace haldimere::desktop::testing {

// A passage of a document.
Passage samplePassage(std::int64_t documentID, const std::string& documentName,
                      const std::string& locator, std::int64_t page, const std::string& text);

// An answer over three passages of a lease and its amendment: two sentences citing [1] and
// [2][3], with one sentence removed for unsupported figures.
Answer leaseAnswer();
// An answer whose sentences were all removed.
Answer notFoundAnswer(bool modelCalled);

Turn runningTurn(const std::string& id, const std::string& question, const std::string& streamed);
Turn answeredTurn(const std::string& id, const std::string& question, Answer answer);
Turn failedTurn(const std::string& id, const std::string& question, const std::string& error);

DocumentInfo sampleDocument(std::int64_t id, const std::string& name, IngestedDocument::Kind kind,
                            std::int64_t pages);
// The lease matter's four documents.
std::vector<DocumentInfo> leaseDocuments();

// Stores a document with these pages as reading a file would (none is read), its fingerprint
// made from its name; returns its identifier.
std::int64_t storeSampleDocument(MatterStore store, const std::string& name,
                                 std::vector<PageText> pages,
                                 IngestedDocument::Kind kind = IngestedDocument::Kind::text);

// A ready model from a folder that matched no catalog entry.
ModelState readyModel();

} // namespace haldimere::desktop::testing

#include <QPalette>
#include <QString>
#include <QWidget>

namespace haldimere::desktop::testing {

// The Fusion style's light palette and a dark palette of the same roles.
QPalette lightPalette();
QPalette darkPalette();
// Sets the Fusion style and the palette of the appearance ("light" or "dark").
void useAppearance(const QString& appearance);

// Shows the widget at a size, lets it lay out and paint, and returns its picture; saves it as
// <name>.png in the folder HALDIMERE_SCREENSHOT_DIR names, when it is set.
QImage saveScreenshot(QWidget& widget, QSize size, const QString& name);

} // namespace haldimere::desktop::testing

// Adding files to the selected matter: the progress text, the one notice that sums up a batch,
// and the matter the files go into.
#include "AppModelTesting.h"

#include "Haldimere/state/AppModel.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

namespace {

const fs::path ingestData = fs::path(HALDIMERE_TEST_DATA_DIR) / "ingest";

std::string readingError(const fs::path& file) {
    try {
        Ingest::read(file);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(read without error)";
}

// Adds the files and waits for the batch to end.
void addAndWait(AppModel& app, const std::vector<fs::path>& files) {
    app.add(files);
    ASSERT_TRUE(app.busy());
    ASSERT_TRUE(waitUntil([&] { return !app.busy(); }));
}

std::vector<std::string> documentNames(const AppModel& app) {
    std::vector<std::string> names;
    for (const auto& document : app.documents())
        names.push_back(document.name);
    return names;
}

} // namespace

TEST(DocumentActions, BusyTextNamesTheFileOrCountsThem) {
    World world;
    AppModel app(world.options());
    app.newMatter("Lease");
    const fs::path lease = writeFile(world.folder.path() / "Lease.pdf", pdfWithText("Rent."));
    const fs::path a = writeFile(world.folder.path() / "a.txt", "Alpha.");
    const fs::path b = writeFile(world.folder.path() / "b.md", "Beta.");

    QSignalSpy busy(&app, &AppModel::busyChanged);
    app.add({lease});
    EXPECT_EQ(app.busy(), "Reading Lease.pdf\u2026");
    ASSERT_TRUE(waitUntil([&] { return !app.busy(); }));
    app.add({a, b, lease});
    EXPECT_EQ(app.busy(), "Reading 3 files\u2026");
    ASSERT_TRUE(waitUntil([&] { return !app.busy(); }));
    EXPECT_EQ(busy.count(), 4);
}

TEST(DocumentActions, OneNoticeSumsUpABatchInTheOrderOfItsFiles) {
    World world;
    AppModel app(world.options());
    app.newMatter("Lease");
    const fs::path alpha = writeFile(world.folder.path() / "alpha.txt", "Alpha clause.");
    const fs::path lease = world.folder.path() / "Lease.pdf";
    fs::copy_file(ingestData / "pages-with-gaps.pdf", lease);
    const fs::path scanned = ingestData / "scanned.pdf";
    const fs::path broken = writeFile(world.folder.path() / "broken.docx", "not a zip archive");
    addAndWait(app, {alpha});
    EXPECT_FALSE(app.notice());

    // A duplicate, a scanned PDF, a PDF with two empty pages, a broken file, and the same PDF
    // again: its note comes whether it was added or already there.
    addAndWait(app, {alpha, scanned, lease, broken, lease});
    const std::string pagesNote = "Lease.pdf: 2 page(s) have no text layer and were skipped.";
    EXPECT_EQ(app.notice(), readingError(scanned) + "\n" + pagesNote + "\n" + readingError(broken) +
                                "\n" + pagesNote + "\n" + "2 files were already in this matter.");
    EXPECT_EQ(documentNames(app), (std::vector<std::string>{"alpha.txt", "Lease.pdf"}));

    // One duplicate alone has its own sentence.
    addAndWait(app, {alpha});
    EXPECT_EQ(app.notice(), "One file was already in this matter.");

    // A batch in which every file is added cleanly clears the earlier notice.
    addAndWait(app, {writeFile(world.folder.path() / "beta.md", "# Beta\n\nBeta clause.")});
    EXPECT_FALSE(app.notice());
    EXPECT_EQ(app.documents().size(), 3u);
}

TEST(DocumentActions, FilesGoIntoTheMatterSelectedWhenTheBatchStarted) {
    World world;
    AppModel app(world.options());
    app.newMatter("Other");
    const std::string other = *app.selected();
    app.newMatter("Target");
    const std::string target = *app.selected();

    app.add({writeFile(world.folder.path() / "a.txt", "Alpha.")});
    app.setSelected(other);
    ASSERT_TRUE(waitUntil([&] { return !app.busy(); }));
    // The list reloaded at the end is the one of the matter selected then.
    EXPECT_TRUE(app.documents().empty());
    EXPECT_EQ(app.library()->open(target).documents().size(), 1u);
}

TEST(DocumentActions, NothingHappensWithoutASelectedMatter) {
    World world;
    AppModel app(world.options());
    QSignalSpy busy(&app, &AppModel::busyChanged);
    app.add({writeFile(world.folder.path() / "a.txt", "Alpha.")});
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(busy.count(), 0);
}

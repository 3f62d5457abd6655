// The application state's start-up, the matter list with its selection, and the matter actions.
#include "AppModelTesting.h"

#include "Haldimere/state/AppModel.h"
#include "HaldimereCore/store/MatterLibrary.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

TEST(AppState, FirstStartOnAnEmptySupportFolder) {
    World world;
    // The real program's catalog is the compiled-in one.
    AppModel::Options options = world.options();
    options.catalog.clear();
    AppModel app(options);

    ASSERT_NE(app.library(), nullptr);
    // The library database file is created on the first start even though no matter exists yet.
    EXPECT_TRUE(fs::exists(world.support / "library.sqlite"));
    EXPECT_TRUE(app.matters().empty());
    EXPECT_FALSE(app.selected());
    EXPECT_TRUE(app.documents().empty());
    EXPECT_TRUE(app.turns().empty());
    EXPECT_FALSE(app.notice());
    EXPECT_FALSE(app.busy());
    EXPECT_FALSE(app.asking());
    EXPECT_TRUE(app.model().isNone());
    EXPECT_TRUE(app.installed().empty());
    EXPECT_FALSE(app.activeModelID());
    EXPECT_FALSE(app.listed().empty());
    EXPECT_EQ(app.appVersion(), "1.2.3");
    EXPECT_EQ(app.ramGB(), 16);
    EXPECT_EQ(app.support(), world.support);
}

TEST(AppState, LibraryThatCannotBeOpenedLeavesANoticeAndTheModelStillLoads) {
    World world;
    // A file where the support folder should be: the library cannot create its folders.
    writeFile(world.support, "not a folder");
    // The expected notice is obtained by calling openAt on the same path, so the test compares
    // against the exact message the library throws. It does not hard-code that text.
    std::string expected;
    try {
        MatterLibrary::openAt(world.support);
    } catch (const std::exception& error) {
        expected = error.what();
    }
    ASSERT_FALSE(expected.empty());
    world.installModel("small");
    world.settings()->setValue(AppModel::modelIDKey, "small");

    AppModel app(world.options());
    EXPECT_EQ(app.notice(), expected);
    EXPECT_EQ(app.library(), nullptr);
    EXPECT_TRUE(app.matters().empty());
    EXPECT_FALSE(app.store());

    // Every matter action finds no library and does nothing.
    app.newMatter("Lease");
    app.add({world.writeModel("x") / "config.json"});
    EXPECT_TRUE(app.matters().empty());
    EXPECT_FALSE(app.busy());

    // Loading the model does not depend on the library: the saved model id still leads to a ready
    // model.
    EXPECT_TRUE(waitUntil([&] { return app.model().isReady(); }));
    EXPECT_EQ(app.activeModelID(), "small");
}

// Text that is not JSON and entries that lack required keys both give an empty list with no
// notice. A missing catalog file also gives an empty list.
TEST(AppState, UnreadableCatalogGivesAnEmptyCatalogWithoutNotice) {
    for (const std::string& content :
         {std::string("this is not JSON"), std::string(R"([{"name": "no other keys"}])")}) {
        World world;
        writeFile(world.catalogFile, content);
        AppModel app(world.options());
        EXPECT_TRUE(app.listed().empty()) << content;
        EXPECT_FALSE(app.notice()) << content;
    }
    World world;
    fs::remove(world.catalogFile);
    AppModel app(world.options());
    EXPECT_TRUE(app.listed().empty());
}

// refreshMatters re-reads the library. It keeps a selection that is still listed and otherwise
// picks the first matter. Each time, it reloads the documents of whatever ends up selected.
TEST(AppState, RefreshMattersRepairsTheSelection) {
    World world;
    AppModel app(world.options());
    const std::string older = app.library()->create("Older").id();
    const std::string newer = app.library()->create("Newer").id();
    app.library()->open(older).add(
        Ingest::read(writeFile(world.folder.path() / "a.txt", "Alpha.")));

    // With none selected, the first in the library's order is selected with its documents.
    app.refreshMatters();
    ASSERT_EQ(app.matters().size(), 2u);
    EXPECT_EQ(app.selected(), app.matters().front().id);

    // A selection that is still listed is kept, and its documents are loaded.
    app.setSelected(older);
    app.refreshMatters();
    EXPECT_EQ(app.selected(), older);
    ASSERT_EQ(app.documents().size(), 1u);
    EXPECT_EQ(app.documents().front().name, "a.txt");

    // The selected matter's folder removed outside the program: the remaining one is selected.
    QSignalSpy selection(&app, &AppModel::selectedChanged);
    QSignalSpy documents(&app, &AppModel::documentsChanged);
    fs::remove_all(world.support / "Matters" / older);
    app.refreshMatters();
    EXPECT_EQ(app.selected(), newer);
    EXPECT_TRUE(app.documents().empty());
    EXPECT_EQ(selection.count(), 1);
    EXPECT_EQ(documents.count(), 1);

    // None remains: no selection, no documents.
    fs::remove_all(world.support / "Matters" / newer);
    app.refreshMatters();
    EXPECT_TRUE(app.matters().empty());
    EXPECT_FALSE(app.selected());
    // With no selection, store() yields nothing.
    EXPECT_FALSE(app.store());
}

// Each call to store() opens its own database connection for the selected matter, so two handles
// have distinct db objects. A write through one is visible through the other.
TEST(AppState, StoreOpensASeparateConnectionOnEveryRead) {
    World world;
    AppModel app(world.options());
    EXPECT_FALSE(app.store());
    app.newMatter("Lease");
    auto first = app.store();
    auto second = app.store();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id(), *app.selected());
    EXPECT_NE(&first->db(), &second->db());
    // What one writes, the other reads.
    first->add(Ingest::read(writeFile(world.folder.path() / "a.txt", "Alpha.")));
    EXPECT_EQ(second->documents().size(), 1u);
}

// Each case gets a fresh World, so the matter list starts empty. Trimming also removes Unicode
// spaces such as U+00A0 and U+2003. A name that is empty after trimming creates nothing and emits
// no mattersChanged.
TEST(AppState, NewMatterTrimsItsNameAndSelectsIt) {
    struct Case {
        std::string typed;
        std::optional<std::string> created;
    };
    const std::vector<Case> cases = {
        {"  \n\t ", std::nullopt},
        {"", std::nullopt},
        {"  Lease review \n", "Lease review"},
        {"\u00a0Estate\u2003", "Estate"},
    };
    for (const auto& c : cases) {
        World world;
        AppModel app(world.options());
        QSignalSpy matters(&app, &AppModel::mattersChanged);
        app.newMatter(c.typed);
        if (!c.created) {
            EXPECT_TRUE(app.matters().empty()) << c.typed;
            EXPECT_EQ(matters.count(), 0);
            continue;
        }
        ASSERT_EQ(app.matters().size(), 1u) << c.typed;
        EXPECT_EQ(app.matters().front().name, *c.created);
        EXPECT_EQ(app.selected(), app.matters().front().id);
        EXPECT_TRUE(app.documents().empty());
        EXPECT_EQ(matters.count(), 1);
    }
}

// A new matter takes the selection even when another matter is selected and has documents. The
// document list is reset to the new matter's, which is empty.
TEST(AppState, NewMatterSelectsTheNewMatterOverAnEarlierSelection) {
    World world;
    AppModel app(world.options());
    app.newMatter("First");
    const std::string first = *app.selected();
    app.store()->add(Ingest::read(writeFile(world.folder.path() / "a.txt", "Alpha.")));
    app.reloadDocuments();
    ASSERT_EQ(app.documents().size(), 1u);
    app.newMatter("Second");
    EXPECT_NE(app.selected(), first);
    EXPECT_EQ(app.store()->name(), "Second");
    EXPECT_TRUE(app.documents().empty());
}

// Three matters are created, and after each one its id is read from the selection.
TEST(AppState, DeleteMatter) {
    World world;
    AppModel app(world.options());
    app.newMatter("One");
    const std::string one = *app.selected();
    app.newMatter("Two");
    const std::string two = *app.selected();
    app.newMatter("Three");
    const std::string three = *app.selected();

    // A matter that is not selected: the selection stays.
    app.deleteMatter(one);
    EXPECT_EQ(app.selected(), three);
    EXPECT_EQ(app.matters().size(), 2u);

    // The selected matter: its turns go and the first remaining matter is selected.
    world.installModel("m");
    app.useInstalled("m");
    ASSERT_TRUE(waitUntil([&] { return app.model().isReady(); }));
    app.ask("What is due?");
    ASSERT_TRUE(waitUntil([&] { return !app.asking(); }));
    ASSERT_EQ(app.turns(three).size(), 1u);
    QSignalSpy turns(&app, &AppModel::turnsChanged);
    app.deleteMatter(three);
    EXPECT_FALSE(app.turns().contains(three));
    ASSERT_EQ(turns.count(), 1);
    // turnsChanged carries the id of the matter whose turns were removed as its first argument.
    EXPECT_EQ(turns.front().front().toString().toStdString(), three);
    EXPECT_EQ(app.selected(), two);
    EXPECT_FALSE(app.notice());

    // A matter that no longer exists: the notice says why and nothing else changes.
    app.deleteMatter(three);
    EXPECT_TRUE(app.notice());
    EXPECT_EQ(app.selected(), two);
    EXPECT_EQ(app.matters().size(), 1u);
}

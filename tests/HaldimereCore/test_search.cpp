// Searching a matter: the full-text query, the bm25 and cosine candidate lists, reciprocal-rank
// fusion and the passages built from the chosen chunks.
#include "HaldimereCore/store/MatterStore.h"

#include "ScratchMatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace haldimere;
using haldimere::testing::ScratchMatter;
using haldimere::testing::TableEmbedder;
using Kind = IngestedDocument::Kind;

namespace {

SQLiteDB::Value vectorValue(const std::vector<float>& vector) {
    return SQLiteDB::Value::blob(Vectors::encode(vector));
}

// A unit vector at the given cosine to the question vector {1, 0}.
std::vector<float> atCosine(float cosine) {
    return {cosine, std::sqrt(1.0f - cosine * cosine)};
}

std::vector<std::int64_t> ids(const SearchResult& result) {
    std::vector<std::int64_t> out;
    for (const auto& passage : result.passages)
        out.push_back(passage.id);
    return out;
}

TEST(Search, FullTextQueryTable) {
    struct Case {
        std::string question;
        std::vector<std::string> extra;
        std::optional<std::string> match;
    };
    const std::vector<Case> cases = {
        {"What is the notice period?",
         {"termination", "notice period"},
         R"("notice" OR "period" OR "termination")"},
        {"The cost of the lease?", {"Lease", "rent"}, R"("cost" OR "lease" OR "rent")"},
        {"the text clause 12.5", {}, R"("12" OR "clause" OR "text")"},
        {"What is a I do? Tell me, would you say", {}, std::nullopt},
        {"", {}, std::nullopt},
        {"K\u00fcndigung \u00c9TAT", {}, "\"k\u00fcndigung\" OR \"\u00e9tat\""},
        {"rent\" OR \"x NEAR(", {"*"}, R"("near" OR "rent")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(MatterStore::ftsQuery(c.question, c.extra), c.match);
    }
}

// Each of the sixty stopwords is left out of a full-text query, and nothing else is.
TEST(Search, FullTextQueryLeavesOutTheStopwords) {
    const std::string stopwords =
        "a an and are as at be by can did do does for from has have how i if in is it its of on "
        "or our so that the their there this to was we were what when where which who whom why "
        "will with would you your me my any all about should could tell say says said";
    EXPECT_EQ(MatterStore::ftsQuery(stopwords, {}), std::nullopt);
    EXPECT_EQ(MatterStore::ftsQuery(stopwords + " lease", {"thereby"}), R"("lease" OR "thereby")");
    std::size_t count = 1;
    for (char c : stopwords)
        count += c == ' ';
    EXPECT_EQ(count, MatterStore::stopwords.size());
}

TEST(Search, FullTextPassagesCarryTheirDocumentAndScore) {
    ScratchMatter matter;
    auto lease =
        matter.add("Lease.pdf", Kind::pdf,
                   {"Parties and recitals.", "The monthly rent is 1,200 payable in advance."});
    auto notes = matter.add("Notes.txt", Kind::text,
                            {"Rent reviews happen yearly; the rent rises with inflation."});
    matter.add("Other.docx", Kind::docx, {"Nothing about money here."});

    SearchResult result = matter.store().search("What is the rent?", {}, 6);
    ASSERT_EQ(result.passages.size(), 2u);
    EXPECT_FALSE(result.notFound);
    // The note says "rent" twice in a short text, so bm25 ranks it first.
    const Passage& first = result.passages[0];
    EXPECT_EQ(first.documentID, notes);
    EXPECT_EQ(first.documentName, "Notes.txt");
    EXPECT_EQ(first.locator, "\u00a71");
    EXPECT_EQ(first.page, 1);
    EXPECT_EQ(first.text, "Rent reviews happen yearly; the rent rises with inflation.");
    const Passage& second = result.passages[1];
    EXPECT_EQ(second.documentID, lease);
    EXPECT_EQ(second.locator, "p. 2");
    EXPECT_EQ(second.page, 2);
    for (const auto& passage : result.passages) {
        ASSERT_TRUE(passage.bm25.has_value());
        EXPECT_LT(*passage.bm25, 0.0);
        EXPECT_FALSE(passage.cosine.has_value());
    }
    EXPECT_LT(*first.bm25, *second.bm25);

    // Extra terms widen the full-text list.
    EXPECT_EQ(matter.store().search("What is the rent?", {"money"}, 6).passages.size(), 3u);
}

TEST(Search, NothingToFindGivesNotFound) {
    ScratchMatter matter;
    matter.add("Lease.pdf", Kind::pdf, {"The monthly rent is 1,200."});
    struct Case {
        std::string name;
        std::string question;
        std::int64_t k;
    };
    const std::vector<Case> cases = {
        {"no matching word", "What about pets?", 6},
        {"k of zero", "What is the rent?", 0},
        {"stopwords and one-letter words only", "What is it, and a I?", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchResult result = matter.store().search(c.question, {}, c.k);
        EXPECT_TRUE(result.notFound);
        EXPECT_TRUE(result.passages.empty());
    }
}

TEST(Search, NoQueryRunsWithoutUsableWordsAndFailuresAreStoreErrors) {
    ScratchMatter matter;
    matter.add("Lease.pdf", Kind::pdf, {"The monthly rent is 1,200."});
    matter.store().db().exec("DROP TABLE chunks_fts");
    // Without a usable word the full-text statement must not run at all.
    EXPECT_TRUE(matter.store().search("Is it?", {}, 6).notFound);
    EXPECT_THROW(matter.store().search("rent", {}, 6), StoreError);
}

TEST(Search, ChunksWithoutTheirDocumentAreLeftOut) {
    ScratchMatter matter;
    auto kept = matter.add("Kept.txt", Kind::text, {"The rent is 1,200."});
    auto gone = matter.add("Gone.txt", Kind::text, {"The rent is 900 for the garage."});
    // A document row that disappears while its chunks remain, as when it is removed mid-search.
    matter.store().db().exec("PRAGMA foreign_keys=OFF");
    matter.store().db().run("DELETE FROM documents WHERE id=?", {SQLiteDB::Value::integer(gone)});
    SearchResult result = matter.store().search("rent", {}, 6);
    ASSERT_EQ(result.passages.size(), 1u);
    EXPECT_EQ(result.passages[0].documentID, kept);
}

TEST(Search, KeepsTheBestKInFusedOrder) {
    ScratchMatter matter;
    std::vector<std::string> pages;
    for (int i = 0; i < 10; ++i) {
        pages.push_back("Clause " + std::to_string(i) + " sets the deposit.");
        for (int padding = 0; padding < i; ++padding)
            pages.back() += " More words.";
    }
    matter.add("Deposit.txt", Kind::text, pages);
    SearchResult all = matter.store().search("deposit", {}, 6);
    ASSERT_EQ(all.passages.size(), 6u);
    for (std::size_t i = 1; i < all.passages.size(); ++i)
        EXPECT_LE(*all.passages[i - 1].bm25, *all.passages[i].bm25);
    std::vector<std::int64_t> allIDs = ids(all);
    EXPECT_EQ(ids(matter.store().search("deposit", {}, 2)),
              std::vector<std::int64_t>(allIDs.begin(), allIDs.begin() + 2));
}

TEST(Search, EmbeddingListAndFusion) {
    const std::vector<float> question = {1, 0};
    auto embedder = std::make_shared<TableEmbedder>(std::map<std::string, std::vector<float>>{
        {"Where is the boiler?", question}, {"deposit boiler", question}});
    ScratchMatter matter(embedder);
    auto document = matter.add("Notes.txt", Kind::text, {});
    auto fullTextOnly =
        matter.insertChunk(document, "The boiler is in the cellar.", SQLiteDB::Value::null());
    auto vectorOnly =
        matter.insertChunk(document, "Heating sits downstairs.", vectorValue(atCosine(0.9f)));
    auto atThreshold =
        matter.insertChunk(document, "Warm water comes from below.", vectorValue(atCosine(0.42f)));
    matter.insertChunk(document, "Just under the threshold.", vectorValue(atCosine(0.419f)));
    matter.insertChunk(document, "Wrong length.", vectorValue({1, 0, 0}));
    matter.insertChunk(document, "Zero vector.", vectorValue({0, 0}));
    matter.insertChunk(document, "Empty vector.", SQLiteDB::Value::blob({}));
    matter.insertChunk(document, "Text instead of a blob.",
                       SQLiteDB::Value::text("\x01\x02\x03\x04\x05\x06\x07\x08"));

    SearchResult result = matter.store().search("Where is the boiler?", {"cellar"}, 6);
    // First of the full-text list and first of the embedding list tie at 1/61: smaller id first.
    EXPECT_EQ(ids(result), (std::vector<std::int64_t>{fullTextOnly, vectorOnly, atThreshold}));
    ASSERT_EQ(result.passages.size(), 3u);
    EXPECT_TRUE(result.passages[0].bm25.has_value());
    EXPECT_FALSE(result.passages[0].cosine.has_value());
    EXPECT_FALSE(result.passages[1].bm25.has_value());
    EXPECT_FLOAT_EQ(*result.passages[1].cosine, 0.9f);
    EXPECT_EQ(*result.passages[2].cosine, 0.42f);
    // The question alone is embedded, without the extra terms.
    EXPECT_EQ(embedder->asked().back(), "Where is the boiler?");

    // A chunk first in both lists scores 1/61 twice and outranks one that is first in one list.
    auto both = matter.insertChunk(document, "The boiler is serviced yearly, boiler boiler.",
                                   vectorValue(atCosine(0.99f)));
    result = matter.store().search("Where is the boiler?", {}, 6);
    ASSERT_FALSE(result.passages.empty());
    EXPECT_EQ(result.passages[0].id, both);
    EXPECT_TRUE(result.passages[0].bm25.has_value());
    EXPECT_TRUE(result.passages[0].cosine.has_value());
}

TEST(Search, StoredVectorsAreReadAsDecodingReadsThem) {
    // Up to three bytes after the last whole value are ignored; a fourth makes another value.
    auto embedder = std::make_shared<TableEmbedder>(
        std::map<std::string, std::vector<float>>{{"heating", {1, 0}}});
    ScratchMatter matter(embedder);
    auto document = matter.add("Notes.txt", Kind::text, {});
    auto withBytes = [](float cosine, int extra) {
        std::vector<std::uint8_t> bytes = Vectors::encode(atCosine(cosine));
        bytes.insert(bytes.end(), extra, 0x7f);
        return SQLiteDB::Value::blob(bytes);
    };
    auto threeExtra = matter.insertChunk(document, "First.", withBytes(0.8f, 3));
    matter.insertChunk(document, "Second.", withBytes(0.99f, 4));
    auto exact = matter.insertChunk(document, "Third.", withBytes(0.9f, 0));
    const SearchResult result = matter.store().search("heating", {}, 6);
    EXPECT_EQ(ids(result), (std::vector<std::int64_t>{exact, threeExtra}));
    ASSERT_EQ(result.passages.size(), 2u);
    EXPECT_FLOAT_EQ(*result.passages[1].cosine, 0.8f);
}

TEST(Search, QuestionWithoutVectorSearchesFullTextAlone) {
    auto embedder = std::make_shared<TableEmbedder>(std::map<std::string, std::vector<float>>{});
    ScratchMatter matter(embedder);
    auto document = matter.add("Notes.txt", Kind::text, {});
    matter.insertChunk(document, "Only a vector here.", vectorValue({1, 0}));
    auto text =
        matter.insertChunk(document, "The boiler is in the cellar.", SQLiteDB::Value::null());
    EXPECT_EQ(ids(matter.store().search("boiler", {}, 6)), std::vector<std::int64_t>{text});
    EXPECT_TRUE(matter.store().search("nothing matches", {}, 6).notFound);
}

} // namespace

// Ties on both sides of every range border, rows the pass skips, gaps in the ids and ids far
// apart: however the table is split among readers, the cosine pass returns what one statement
// returns, in its order. With a rollback journal the pass is always one statement.
TEST(Search, CosinePassInRangesReadsWhatOneStatementReads) {
    const std::vector<float> question = {1, 0};
    for (const std::string journal : {"wal", "delete"}) {
        SCOPED_TRACE(journal);
        ScratchMatter matter;
        SQLiteDB& db = matter.store().db();
        db.exec("PRAGMA journal_mode=" + journal);
        const auto document = matter.add("Notes.txt", Kind::text, {});
        const float cosines[] = {0.9f, 0.5f, 0.9f, 0.42f, 0.419f, 0.5f, 0.9f};
        db.writeTransaction([&] {
            for (int i = 0; i < 240; ++i) {
                SQLiteDB::Value embedding = vectorValue(atCosine(cosines[i % 7]));
                if (i % 11 == 3) embedding = SQLiteDB::Value::null();
                if (i % 13 == 5) embedding = vectorValue({1, 0, 0});
                if (i % 17 == 7) embedding = SQLiteDB::Value::text("\x01\x02\x03\x04\x05\x06\x07");
                matter.insertChunk(document, "Chunk " + std::to_string(i), embedding);
            }
            db.run("DELETE FROM chunks WHERE id % 9 = 0");
        });
        VectorScan scan;
        const auto compareSplits = [&] {
            const VectorScan::Candidates oneStatement = scan.run(db, question, 1, 1);
            ASSERT_GT(oneStatement.size(), 60u);
            for (const auto& [readers, ranges] :
                 std::vector<std::pair<int, int>>{{2, 2}, {2, 7}, {3, 5}, {4, 16}, {4, 1000}}) {
                SCOPED_TRACE(std::to_string(readers) + " readers, " + std::to_string(ranges));
                EXPECT_EQ(scan.run(db, question, readers, ranges), oneStatement);
            }
        };
        compareSplits();
        for (const std::int64_t id : {std::numeric_limits<std::int64_t>::min(), std::int64_t(-5),
                                      std::int64_t(1'000'000'000'000)})
            db.run("INSERT INTO chunks(id,doc_id,page,char_start,char_end,text,embedding) "
                   "VALUES(?,?,1,0,1,'far',?)",
                   {SQLiteDB::Value::integer(id), SQLiteDB::Value::integer(document),
                    vectorValue(atCosine(0.9f))});
        compareSplits();

        // Readers read the state they began with, even while the full-text pass runs beside
        // them and a chunk is written then; one statement reads after it.
        std::int64_t late = 0;
        const VectorScan::Candidates found = scan.run(db, question, 3, 6, [&] {
            late = matter.insertChunk(document, "Late.", vectorValue(atCosine(0.99f)));
        });
        const bool lateFound = std::any_of(found.begin(), found.end(),
                                           [&](const auto& pair) { return pair.first == late; });
        EXPECT_EQ(lateFound, journal != "wal");
    }
}

// A matter large enough to be read in ranges on a computer with more than one processor: of
// sixty equal best cosines spread through the table, the thirty kept are the first in row
// order, and they come out in that order.
TEST(Search, LargeMatterKeepsTheFirstOfEqualCosinesInRowOrder) {
    const std::vector<float> question = {1, 0};
    auto embedder = std::make_shared<TableEmbedder>(
        std::map<std::string, std::vector<float>>{{"Where is the boiler?", question}});
    ScratchMatter matter(embedder);
    const auto document = matter.add("Notes.txt", Kind::text, {});
    matter.store().db().run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
        "INSERT INTO chunks(id,doc_id,page,char_start,char_end,text,embedding) "
        "SELECT i, ?, 1, 0, 1, 'x', "
        "CASE WHEN i % 500 = 0 THEN ? WHEN i % 7 = 0 THEN ? ELSE NULL END FROM n",
        {SQLiteDB::Value::integer(document), vectorValue(atCosine(0.9f)),
         vectorValue(atCosine(0.5f))});
    std::vector<std::int64_t> expected;
    for (std::int64_t id = 500; id <= 15000; id += 500)
        expected.push_back(id);
    const SearchResult result = matter.store().search("Where is the boiler?", {}, 30);
    EXPECT_EQ(ids(result), expected);
}

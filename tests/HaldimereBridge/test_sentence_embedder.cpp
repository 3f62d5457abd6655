// The sentence embedder over the runtime: found by language under the shared models folder (and
// none where there is no folder or it does not load), its identifier's revision following the
// folder's content, the 1000-character cut, one call at a time reaching the model, and a matter
// created with it storing a vector per chunk and fusing both candidate lists in its search.
#include "../ModelRuntime/support/TestFiles.h"
#include "../ModelRuntime/support/TinyModels.h"

#include "HaldimereBridge/SentenceEmbedder.h"
#include "HaldimereCore/store/MatterLibrary.h"
#include "HaldimereCore/store/MatterStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>

using namespace haldimere;
using namespace haldimere::runtime::testing;

namespace {

const std::string tinyModel = "bert-f32-mean-norm";

// Points the shared models folder into a temporary folder for the test's duration.
class SharedFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* previous = std::getenv("XDG_DATA_HOME");
        if (previous) previous_ = previous;
        ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
    }
    void TearDown() override {
        if (previous_)
            ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::path embeddings() const {
        return temp_.path() / "haldimere-group" / "Models" / "Embeddings";
    }
    std::filesystem::path install(const std::string& language, const std::string& model) {
        const std::filesystem::path folder = embeddings() / language;
        std::filesystem::create_directories(folder);
        std::filesystem::copy(tinyEncoders() / model, folder,
                              std::filesystem::copy_options::recursive);
        return folder;
    }

  private:
    TempFolder temp_;
    std::optional<std::string> previous_;
};

TEST_F(SharedFolder, TheLanguagesFolderMakesTheEmbedder) {
    EXPECT_EQ(SentenceEmbedder::create("en"), nullptr); // no Embeddings folder yet
    const auto folder = install("en", tinyModel);
    const auto embedder = SentenceEmbedder::create("en");
    ASSERT_NE(embedder, nullptr);
    EXPECT_TRUE(std::regex_match(embedder->id(), std::regex("nl-sentence-en-r[0-9]+")))
        << embedder->id();
    EXPECT_EQ(embedder->id(), "nl-sentence-en-r" + std::to_string(modelRevision(folder)));

    EXPECT_EQ(SentenceEmbedder::create("fr"), nullptr);
    // Codes that would lead out of the Embeddings folder find nothing.
    std::filesystem::create_directories(embeddings() / "en" / "sub");
    for (const char* code : {"", "..", "../Embeddings/en", "en/sub", "/tmp", "e n"})
        EXPECT_EQ(SentenceEmbedder::create(code), nullptr) << code;

    // A folder that does not load is no embedder either.
    const auto broken = install("de", tinyModel);
    writeFile(broken / "config.json", "{\"model_type\": \"bert\"");
    EXPECT_EQ(SentenceEmbedder::create("de"), nullptr);
}

TEST_F(SharedFolder, TheRevisionFollowsTheFoldersContent) {
    const auto en = install("en", tinyModel);
    const auto other = install("xx", tinyModel);
    const std::string id = SentenceEmbedder::create("en")->id();
    // The same content gives the same revision wherever it lies, in every run.
    EXPECT_EQ(SentenceEmbedder::create("xx")->id(), "nl-sentence-xx" + id.substr(14));

    struct Change {
        const char* what;
        std::filesystem::path file;
        std::string append;
    };
    const Change changes[] = {
        {"the tokenizer", "tokenizer.json", " "},
        {"the pooling of a sub-folder", "1_Pooling/config.json", "\n"},
        {"the weights", "model.safetensors", ""},
    };
    std::set<std::string> ids{id};
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        if (change.append.empty()) {
            // Same size, one byte different at the end of the data.
            std::string bytes = readFile(en / change.file);
            bytes.back() ^= 1;
            writeFile(en / change.file, bytes);
        } else {
            writeFile(en / change.file, readFile(en / change.file) + change.append);
        }
        const auto changed = SentenceEmbedder::create("en");
        ASSERT_NE(changed, nullptr);
        EXPECT_TRUE(ids.insert(changed->id()).second) << changed->id();
    }
    (void)other;
}

TEST(SentenceEmbedder, AHostileTokenizerFileIsNoEmbedder) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& file)> damage;
    };
    const Case cases[] = {
        {"50,000 nested normalizers",
         [](const std::filesystem::path& file) {
             const std::string nested = nestedSequence("normalizers", R"({"type": "NFC"})", 50'000);
             const std::string text = readFile(file);
             writeFile(file, "{\"normalizer\": " + nested + ", " + text.substr(text.find('{') + 1));
         }},
        {"a FIFO",
         [](const std::filesystem::path& file) {
             std::filesystem::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const auto folder = temp.path() / "en";
        std::filesystem::copy(tinyEncoders() / tinyModel, folder,
                              std::filesystem::copy_options::recursive);
        c.damage(folder / "tokenizer.json");
        EXPECT_EQ(SentenceEmbedder::open(folder, "en"), nullptr);
    }
}

TEST(SentenceEmbedder, EmbedsTheFirstThousandCharacters) {
    const auto embedder = SentenceEmbedder::open(tinyEncoders() / tinyModel, "en");
    ASSERT_NE(embedder, nullptr);
    const auto vector = [&](const std::string& text) {
        auto result = embedder->embed(text);
        EXPECT_TRUE(result.has_value()) << text.size();
        return result.value_or(std::vector<float>{});
    };
    // The model's 64-bit values, converted.
    const auto exact = embedder->encoder().embed("hello world");
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(vector("hello world"), std::vector<float>(exact->begin(), exact->end()));
    EXPECT_EQ(vector("hello world").size(), 32u);

    // Character 1000 is the last one seen: white space before it costs no tokens.
    const std::string spaces999(999, ' ');
    EXPECT_EQ(vector(spaces999 + "a hello"), vector("a"));
    EXPECT_EQ(vector(spaces999.substr(2) + "a hello"), vector("a h"));
    EXPECT_NE(vector("a h"), vector("a"));
    // Characters, not bytes: 999 two-byte characters then "a" fill the thousand.
    std::string accents;
    for (int i = 0; i < 999; ++i)
        accents += "\u00a0";
    EXPECT_EQ(vector(accents + "a hello"), vector("a"));

    // Two long texts that agree in their first 1000 characters get the same vector.
    std::string long1, long2;
    for (int i = 0; i < 500; ++i)
        long1 += "x ";
    long2 = long1;
    long1 += std::string(4000, 'a');
    long2 += std::string(4000, 'b');
    EXPECT_EQ(vector(long1), vector(long2));

    EXPECT_FALSE(embedder->embed("").has_value());
    EXPECT_FALSE(embedder->embed("   \n").has_value());
}

TEST(SentenceEmbedder, CallsFromManyThreadsGetTheirOwnVectors) {
    const auto embedder = SentenceEmbedder::open(tinyEncoders() / "bert-bf16-mean", "en");
    ASSERT_NE(embedder, nullptr);
    const std::vector<std::string> texts = {"hello world", "the quick brown fox", "café über",
                                            "日本語 text", "one two three four five six"};
    std::vector<std::vector<float>> alone;
    for (const auto& text : texts)
        alone.push_back(*embedder->embed(text));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                const size_t i = (t + round) % texts.size();
                if (embedder->embed(texts[i]) != alone[i]) ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(SentenceEmbedder, AMatterStoresVectorsAndSearchesBothLists) {
    TempFolder root;
    const auto embedder = SentenceEmbedder::open(tinyEncoders() / tinyModel, "en");
    ASSERT_NE(embedder, nullptr);
    MatterLibrary library = MatterLibrary::openAt(root.path(), embedder);
    MatterStore store = library.create("Lease");
    const auto recorded = store.db().rows("SELECT value FROM meta WHERE key='embedder'");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded.front().text("value"), embedder->id());

    IngestedDocument document;
    document.name = "lease.txt";
    document.sha256 = std::string(64, 'a');
    const char* sections[] = {
        "The tenant pays the rent on the first day of each month.",
        "Either party may end the lease with three months notice in writing.",
        "The landlord keeps the building insured against fire and flood.",
        "Pets are allowed with the landlord's written consent.",
        "The deposit is returned within thirty days after the tenant leaves.",
    };
    int page = 1;
    for (const char* text : sections)
        document.pages.push_back({page++, text});
    store.add(document);

    // Every chunk has a vector of the model's width.
    int chunks = 0;
    for (const auto& row : store.db().rows("SELECT embedding FROM chunks")) {
        const auto* blob = row.find("embedding")->asBlob();
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(blob->size(), 32u * 4);
        ++chunks;
    }
    EXPECT_GE(chunks, 1);

    const SearchResult result = store.search("When is the rent due?", {}, MatterStore::topK);
    ASSERT_FALSE(result.notFound);
    bool fullText = false, similarity = false, similarityOnly = false;
    for (const Passage& passage : result.passages) {
        fullText = fullText || passage.bm25.has_value();
        similarity = similarity || passage.cosine.has_value();
        similarityOnly = similarityOnly || (passage.cosine && !passage.bm25);
    }
    EXPECT_TRUE(fullText);
    EXPECT_TRUE(similarity);
    // A passage without a word of the question came from the similarity list alone.
    EXPECT_TRUE(similarityOnly);
}

} // namespace

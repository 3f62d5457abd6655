// One tokenizer shared by several threads (the word cache is shared) encodes as it does alone.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ModelRuntime/tokenizer/Tokenizer.h"

using haldimere::runtime::Tokenizer;

// Encoding the same corpus at once from several threads must give exactly the ids that encoding it
// on one thread gives.
TEST(TokenizerThreads, SharedTokenizerEncodesTheSameFromSeveralThreads) {
    const auto tokenizer =
        Tokenizer::load(std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "tokenizer" / "splits");
    std::ifstream corpusFile(std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "tokenizer" /
                             "corpus.json");
    const auto texts = nlohmann::json::parse(corpusFile).get<std::vector<std::string>>();
    // These reference encodings are made on one thread before any worker starts, so they do not
    // depend on what the threads do to the shared state.
    std::vector<std::vector<int>> alone;
    for (const auto& text : texts)
        alone.push_back(tokenizer->encode(text, false));

    constexpr int threadCount = 4;
    // Each thread appends only to its own slot, so no lock is needed, and join makes every slot's
    // contents visible to the checks below.
    std::vector<std::vector<std::vector<int>>> results(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            // Each thread walks the corpus from a different place, several times over.
            for (int round = 0; round < 3; ++round)
                for (size_t i = 0; i < texts.size(); ++i)
                    results[t].push_back(
                        tokenizer->encode(texts[(i + t * 37) % texts.size()], false));
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        for (size_t k = 0; k < results[t].size(); ++k)
            EXPECT_EQ(results[t][k], alone[(k % texts.size() + t * 37) % texts.size()]);
}

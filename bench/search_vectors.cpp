// Search speed over a large matter with stored vectors: builds a matter of 100,000 chunks of
// about 1,000 characters through MatterStore with a stand-in embedder that gives 384-dimensional
// vectors (as all-MiniLM-L6-v2 does), then prints the median and 95th-percentile time of one
// search, questions alone and with keyword-call terms. The question's vector comes from the
// stand-in too, so the figures are the search's own (the model's time for one question is in
// bench/embed). The goal is under 50 ms at the 95th percentile.
#include "HaldimereCore/store/MatterStore.h"
#include "bench/support/ScratchFolder.h"
#include "bench/support/Statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace haldimere;
using namespace haldimere::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int documentCount = 100;
constexpr int pagesPerDocument = 1000; // one chunk per page: pages stay under the chunk size
constexpr int dimension = 384;
constexpr int topics = 200;
constexpr int searchesPerSeries = 300;

// Vectors near one of a few hundred topic directions, the topic chosen by the text's first word:
// each question then has a few hundred chunks above the cosine threshold, as a real matter's
// questions have a handful of pages on their subject among many that are not.
class TopicEmbedder : public Embedder {
  public:
    TopicEmbedder() {
        std::mt19937_64 random(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (auto& topic : topics_) {
            topic.resize(dimension);
            for (float& value : topic)
                value = normal(random);
        }
    }
    std::string id() const override { return "bench-topics"; }
    std::optional<std::vector<float>> embed(const std::string& text) const override {
        const std::size_t hash = std::hash<std::string>{}(text);
        const auto& topic =
            topics_[std::hash<std::string>{}(text.substr(0, text.find(' '))) % topics_.size()];
        std::mt19937_64 random(hash);
        std::normal_distribution<float> noise(0.0f, 0.9f);
        std::vector<float> vector(dimension);
        for (int i = 0; i < dimension; ++i)
            vector[i] = topic[i] + noise(random);
        return vector;
    }

  private:
    std::vector<std::vector<float>> topics_ = std::vector<std::vector<float>>(topics);
};

std::string word(std::mt19937_64& random) {
    static const char* syllables[] = {"ba", "ce", "di", "fo", "gu",  "ha",  "je",  "ki",
                                      "lo", "mu", "na", "pe", "ri",  "so",  "tu",  "va",
                                      "we", "xi", "yo", "ze", "lan", "ter", "mor", "sil"};
    std::uniform_int_distribution<int> syllable(0, 23), length(2, 4);
    std::string text;
    for (int i = length(random); i > 0; --i)
        text += syllables[syllable(random)];
    return text;
}

std::string page(std::mt19937_64& random) {
    std::string text;
    while (text.size() < 1000)
        text += word(random) + " ";
    return text;
}

void series(const MatterStore& store, const char* label, std::mt19937_64& random, int extraTerms) {
    std::vector<double> milliseconds, cpuMilliseconds;
    std::size_t found = 0, similar = 0;
    for (int i = 0; i < searchesPerSeries; ++i) {
        const std::string question = word(random) + " and " + word(random) + "?";
        std::vector<std::string> extra;
        for (int t = 0; t < extraTerms; ++t)
            extra.push_back(word(random));
        const auto start = Clock::now();
        const double cpuStart = threadMilliseconds();
        const SearchResult result = store.search(question, extra, MatterStore::topK);
        cpuMilliseconds.push_back(threadMilliseconds() - cpuStart);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        found += result.passages.size();
        for (const Passage& passage : result.passages)
            similar += passage.cosine.has_value();
    }
    std::printf("%-30s wall: median %7.2f ms, p95 %7.2f ms; cpu: median %7.2f ms, p95 %7.2f ms"
                " (%d searches, %.1f passages each, %.1f from the vectors)\n",
                label, percentile(milliseconds, 0.5), percentile(milliseconds, 0.95),
                percentile(cpuMilliseconds, 0.5), percentile(cpuMilliseconds, 0.95),
                searchesPerSeries, double(found) / searchesPerSeries,
                double(similar) / searchesPerSeries);
}

} // namespace

int main() {
    const auto scratchFolder = ScratchFolder::create("search-vectors");
    if (!scratchFolder) return 1;
    const std::filesystem::path folder = scratchFolder->path();

    int status = 0;
    try {
        std::mt19937_64 random(20241214);
        MatterStore store =
            MatterStore::open("bench", folder / "matter", std::make_shared<TopicEmbedder>());
        const auto start = Clock::now();
        std::int64_t chunks = 0;
        for (int d = 0; d < documentCount; ++d) {
            IngestedDocument document;
            document.name = "Document " + std::to_string(d + 1) + ".txt";
            document.sha256 = std::string(60, '0') + std::to_string(1000 + d);
            document.kind = IngestedDocument::Kind::text;
            for (int p = 1; p <= pagesPerDocument; ++p)
                document.pages.push_back({p, page(random)});
            chunks += store.add(document).chunks;
        }
        std::printf("matter: %lld chunks with %d-dimensional vectors, built in %.1f s\n",
                    static_cast<long long>(chunks), dimension,
                    std::chrono::duration<double>(Clock::now() - start).count());
        // Twice each: the first series also reads the file into the page cache.
        series(store, "search, question alone", random, 0);
        series(store, "search, question alone", random, 0);
        series(store, "search, question + 10 terms", random, 10);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    return status;
}

// Search speed over a large matter: builds a matter of 100,000 chunks of generated text through
// MatterStore, then prints the median and 95th-percentile time of one search, for questions
// alone and for questions with keyword-call terms. The goal is under 20 ms at the 95th percentile.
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
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace haldimere;
using namespace haldimere::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int documentCount = 100;
constexpr int pagesPerDocument = 1000; // one chunk per page: pages stay under the chunk size
constexpr int vocabularySize = 20000;
constexpr int searchesPerSeries = 300;

// Pronounceable made-up words, so that the Porter stemmer sees word-like text. Each word is
// distinct: random syllables repeat often (there are only 576 two-syllable words), and repeats
// would pile several ranks' frequency onto one word, so that most questions held a word found
// in thousands of chunks.
std::vector<std::string> makeVocabulary(std::mt19937_64& random) {
    static const char* syllables[] = {"ba", "ce", "di", "fo", "gu",  "ha",  "je",  "ki",
                                      "lo", "mu", "na", "pe", "ri",  "so",  "tu",  "va",
                                      "we", "xi", "yo", "ze", "lan", "ter", "mor", "sil"};
    std::uniform_int_distribution<int> syllable(0, 23), length(2, 4);
    std::vector<std::string> words;
    std::set<std::string> seen;
    while (int(words.size()) < vocabularySize) {
        std::string word;
        for (int i = length(random); i > 0; --i)
            word += syllables[syllable(random)];
        if (seen.insert(word).second) words.push_back(word);
    }
    return words;
}

// Word frequencies fall off as in natural text (Zipf's law).
class ZipfWords {
  public:
    ZipfWords(const std::vector<std::string>& words) : words_(words) {
        double total = 0;
        for (std::size_t rank = 1; rank <= words.size(); ++rank)
            cumulative_.push_back(total += 1.0 / double(rank));
        for (auto& value : cumulative_)
            value /= total;
    }
    const std::string& pick(std::mt19937_64& random) const {
        double at = std::uniform_real_distribution<double>(0, 1)(random);
        auto found = std::lower_bound(cumulative_.begin(), cumulative_.end(), at);
        return words_[std::min<std::size_t>(std::size_t(found - cumulative_.begin()),
                                            words_.size() - 1)];
    }

  private:
    const std::vector<std::string>& words_;
    std::vector<double> cumulative_;
};

std::string page(const ZipfWords& zipf, std::mt19937_64& random) {
    std::string text;
    while (text.size() < 1000) {
        text += zipf.pick(random);
        text += (std::uniform_int_distribution<int>(0, 11)(random) == 0) ? ". " : " ";
    }
    return text;
}

void series(const MatterStore& store, const char* label, const std::vector<std::string>& words,
            std::mt19937_64& random, int extraTerms) {
    std::vector<double> milliseconds, cpuMilliseconds;
    std::size_t found = 0;
    // Question words are drawn from the middle of the vocabulary, as content words are.
    std::uniform_int_distribution<std::size_t> contentWord(50, 5000);
    for (int i = 0; i < searchesPerSeries; ++i) {
        std::string question = "What does the lease say about " + words[contentWord(random)] +
                               " and " + words[contentWord(random)] + "?";
        std::vector<std::string> extra;
        for (int t = 0; t < extraTerms; ++t)
            extra.push_back(words[contentWord(random)]);
        auto start = Clock::now();
        double cpuStart = threadMilliseconds();
        SearchResult result = store.search(question, extra, MatterStore::topK);
        cpuMilliseconds.push_back(threadMilliseconds() - cpuStart);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        found += result.passages.size();
    }
    std::printf("%-30s wall: median %7.2f ms, p95 %7.2f ms; cpu: median %7.2f ms, p95 %7.2f ms"
                " (%d searches, %.1f passages each)\n",
                label, percentile(milliseconds, 0.5), percentile(milliseconds, 0.95),
                percentile(cpuMilliseconds, 0.5), percentile(cpuMilliseconds, 0.95),
                searchesPerSeries, double(found) / searchesPerSeries);
}

} // namespace

int main() {
    const auto scratchFolder = ScratchFolder::create("search");
    if (!scratchFolder) return 1;
    const std::filesystem::path folder = scratchFolder->path();

    int status = 0;
    try {
        std::mt19937_64 random(20240613);
        const std::vector<std::string> words = makeVocabulary(random);
        const ZipfWords zipf(words);
        MatterStore store = MatterStore::open("bench", folder / "matter", nullptr);

        auto start = Clock::now();
        std::int64_t chunks = 0;
        for (int d = 0; d < documentCount; ++d) {
            IngestedDocument document;
            document.name = "Document " + std::to_string(d + 1) + ".txt";
            document.sha256 = std::string(60, '0') + std::to_string(1000 + d);
            document.kind = IngestedDocument::Kind::text;
            for (int p = 1; p <= pagesPerDocument; ++p)
                document.pages.push_back({p, page(zipf, random)});
            chunks += store.add(document).chunks;
        }
        std::printf("matter: %lld chunks in %d documents, built in %.1f s\n",
                    static_cast<long long>(chunks), documentCount,
                    std::chrono::duration<double>(Clock::now() - start).count());

        series(store, "search, question alone", words, random, 0);
        series(store, "search, question + 10 terms", words, random, 10);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    return status;
}

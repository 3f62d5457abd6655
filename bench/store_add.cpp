// Prints how fast a matter stores a large document (chunking, page and chunk inserts, the
// full-text index and the log entry in one transaction) and how fast its log is verified.
#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/store/AuditLog.h"
#include "HaldimereCore/store/MatterLibrary.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace haldimere;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Page text does not depend on the seed, so the seed joined to the text before hashing is what
// gives each round's document its own fingerprint; the name differs too.
IngestedDocument document(int pages, int seed) {
    IngestedDocument doc;
    doc.name = "bench-" + std::to_string(seed) + ".pdf";
    doc.kind = IngestedDocument::Kind::pdf;
    std::string all;
    for (int page = 1; page <= pages; ++page) {
        std::string text;
        // Pages grow until they reach 3,000 characters, so each ends a little over; the clause
        // number mixes the page with the current length, e.g. page 2 at length 0 gives Clause 14.
        while (text.size() < 3000) {
            text += "Clause " + std::to_string(page * 7 + text.size() % 13) +
                    " obliges the tenant to pay rent monthly. ";
            // Blank lines appear only when the length happens to be a multiple of 5, giving the
            // chunker irregular paragraph breaks.
            if (text.size() % 5 == 0) text += "\n\n";
        }
        all += text;
        doc.pages.push_back({page, text});
    }
    doc.sha256 = Ingest::sha256(all + std::to_string(seed));
    return doc;
}

} // namespace

int main() {
    char pattern[] = "/tmp/haldimere-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path root = pattern;
    {
        MatterLibrary library = MatterLibrary::openAt(root);
        MatterStore store = library.create("Bench");
        const int pages = 500;
        for (int round = 1; round <= 3; ++round) {
            const IngestedDocument doc = document(pages, round);
            const auto start = std::chrono::steady_clock::now();
            const MatterStore::AddResult result = store.add(doc);
            const double elapsed = secondsSince(start);
            // The MB figure counts exactly 3,000 characters a page, 1.5 MB for 500 pages, so it
            // slightly understates the text stored.
            std::printf("add: %d pages (%.1f MB of text), %lld chunks in %.3f s: %.0f pages/s\n",
                        pages, pages * 3000 / 1e6, static_cast<long long>(result.chunks), elapsed,
                        pages / elapsed);
        }
        // Each append outside a transaction is its own commit, so this is bound by the disk's sync.
        const int appends = 1000;
        const auto appendStart = std::chrono::steady_clock::now();
        for (int i = 0; i < appends; ++i) {
            store.record("asked", {{"question", "What is the notice period?"}, {"n", i}});
        }
        const double appended = secondsSince(appendStart);
        std::printf("log: %d appends in %.3f s: %.0f appends/s\n", appends, appended,
                    appends / appended);
        // Reading the log and checking its chain are timed apart; firstBreak returns no value when
        // nothing breaks the chain.
        const auto start = std::chrono::steady_clock::now();
        const std::vector<LogEntry> entries = store.log();
        const double read = secondsSince(start);
        const auto verifyStart = std::chrono::steady_clock::now();
        const bool intact = !AuditLog::firstBreak(entries).has_value();
        const double verify = secondsSince(verifyStart);
        std::printf("log: %zu entries read in %.3f s, verified in %.3f s (%s)\n", entries.size(),
                    read, verify, intact ? "intact" : "broken");
    }
    std::filesystem::remove_all(root);
    return 0;
}

// Measures the peak memory of reading and storing a text file just under the size limit, each
// in a child process of its own: one file of many paragraphs and one that is a single paragraph
// of accented words (a single page, chunked as one text).
// Goal: the peak stays within about three times the text's size.
#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/store/MatterStore.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Writes about `bytes` of words, a paragraph break (or a line feed) after every ninety.
void writeText(const fs::path& file, std::size_t bytes, bool paragraphs) {
    const char* words[] = {"bail",
                           "locataire",
                           "propri\xC3\xA9t\xC3\xA9",
                           "d\xC3\xA9lai",
                           "clause",
                           "paiement",
                           "pr\xC3\xA9"
                           "avis",
                           "dur\xC3\xA9"
                           "e",
                           "lease",
                           "tenant",
                           "deposit",
                           "notice"};
    std::mt19937 random(7);
    std::ofstream out(file, std::ios::binary);
    std::size_t written = 0;
    std::string line;
    while (written < bytes) {
        line.clear();
        for (int word = 0; word < 90; ++word) {
            line += words[random() % std::size(words)];
            line += word == 89 ? "." : " ";
        }
        line += paragraphs ? "\n\n" : "\n";
        if (written + line.size() > bytes) break;
        out << line;
        written += line.size();
    }
}

// Reads and stores `file` in a child process; its peak resident memory in KiB, or -1.
long peakOfReadingAndStoring(const fs::path& file, const fs::path& matter) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            haldimere::MatterStore store = haldimere::MatterStore::open("m", matter, nullptr);
            store.add(haldimere::Ingest::read(file));
            ::_exit(0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench failed: %s\n", error.what());
            ::_exit(1);
        }
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

} // namespace

int main() {
    char pattern[] = "/tmp/haldimere-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    const std::size_t size = haldimere::Ingest::maximumTextFileBytes - (1 << 20);
    writeText(folder / "small.txt", 4096, true);
    writeText(folder / "paragraphs.txt", size, true);
    writeText(folder / "one-paragraph.txt", size, false);
    const long baseline = peakOfReadingAndStoring(folder / "small.txt", folder / "m0");
    std::printf("Peak memory of reading and storing a text file (child process; %ld KiB for a "
                "4 KiB file is taken as the program's own)\n",
                baseline);
    int worst = 0;
    for (const char* name : {"paragraphs.txt", "one-paragraph.txt"}) {
        const long peak =
            peakOfReadingAndStoring(folder / name, folder / (std::string(name) + ".m"));
        const double text = static_cast<double>(fs::file_size(folder / name)) / 1024;
        const double ratio = (static_cast<double>(peak - baseline)) / text;
        std::printf("  %-18s %6.1f MiB of text: peak %7.1f MiB, %.2f times the text\n", name,
                    text / 1024, static_cast<double>(peak) / 1024, ratio);
        if (peak < 0 || ratio > 3.3) worst = 1;
    }
    std::printf("Goal: within about three times the text: %s\n", worst ? "missed" : "met");
    fs::remove_all(folder);
    return 0;
}

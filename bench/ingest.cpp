// Times reading and storing documents against poppler's own text extraction: a generated
// 300-page text PDF (medians of several rounds), and 1,000 small Markdown files, each stored
// into a fresh matter.
// Goal: reading plus storing the PDF takes at most 30 % more than poppler alone.
#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/store/MatterLibrary.h"
#include "HaldimereCore/store/MatterStore.h"
#include "bench/support/ScratchFolder.h"
#include "tests/Haldimere/support/PdfBytes.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using haldimere::bench::ScratchFolder;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this process: steadier than wall time on a busy machine.
double processorSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
    double wall = 0;
    double processor = 0;
};

template <typename Work> Timing timed(Work&& work) {
    const auto wall = Clock::now();
    const double processor = processorSeconds();
    work();
    return {secondsSince(wall), processorSeconds() - processor};
}

constexpr int rounds = 5;

// Wall and processor medians taken separately.
Timing median(std::vector<Timing> samples) {
    // For the 5 rounds, size / 2 = 2 picks the third-smallest sample, the true median; with an
    // even count it would take the upper of the two middle samples. It needs at least one sample.
    const auto middle = samples.begin() + std::ptrdiff_t(samples.size() / 2);
    Timing result;
    // Wall and processor are sorted in two separate passes, so the two medians may come from
    // different rounds. The second pass reorders the vector again, which is why the wall value is
    // read before it runs.
    std::nth_element(samples.begin(), middle, samples.end(),
                     [](auto& a, auto& b) { return a.wall < b.wall; });
    result.wall = middle->wall;
    std::nth_element(samples.begin(), middle, samples.end(),
                     [](auto& a, auto& b) { return a.processor < b.processor; });
    result.processor = middle->processor;
    return result;
}

// Every word begins with a lowercase ASCII letter, which the capitalisation in sentence relies on,
// and none holds a parenthesis or backslash, so the text can go straight into a PDF string.
const char* const vocabulary[] = {
    "agreement", "tenant",  "landlord", "payment",   "notice", "clause", "premises", "term",
    "party",     "the",     "of",       "and",       "shall",  "within", "days",     "written",
    "consent",   "deposit", "repair",   "insurance", "breach", "remedy", "schedule", "annex"};

std::string sentence(std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> word(0, std::size(vocabulary) - 1);
    std::uniform_int_distribution<int> length(6, 16);
    std::string out;
    const int words = length(random);
    for (int i = 0; i < words; ++i)
        out += std::string(i ? " " : "") + vocabulary[word(random)];
    // Uppercases the first letter by ASCII offset, e.g. 't' becomes 'T'. This is only valid
    // because every vocabulary word starts lowercase.
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    // The trailing space keeps sentences apart when they are concatenated.
    return out + ". ";
}

// A PDF of `pages` pages, each with 45 lines of about 90 characters in Helvetica.
std::string textPDF(int pages, std::mt19937& random) {
    std::vector<std::string> objects;
    // The object references assume objects are numbered from 1 in push order: catalog 1, page tree
    // 2, page i is 3 + 2i, its contents 4 + 2i, and the font comes last. For 300 pages the font is
    // 603.
    const int font = 3 + 2 * pages;
    std::string kids;
    for (int i = 0; i < pages; ++i)
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                      " >>");
    for (int i = 0; i < pages; ++i) {
        // Begins a text object in font F1 at 9 points, starting at (40, 800), with a leading of 16
        // so that each T* moves down one line.
        std::string stream = "BT /F1 9 Tf 40 800 Td 16 TL\n";
        std::string line;
        // A line is emitted only once at least 90 characters have gathered. The surplus carries
        // into the next line, but whatever is left at the end of a page is dropped with the
        // string.
        for (int lines = 0; lines < 45;) {
            line += sentence(random);
            if (line.size() >= 90) {
                stream += "(" + line.substr(0, 90) + ") Tj T*\n";
                line.erase(0, 90);
                ++lines;
            }
        }
        stream += "ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                          std::to_string(4 + 2 * i) + " 0 R /Resources << /Font << /F1 " +
                          std::to_string(font) + " 0 R >> >> >>");
        // The Length is the stream's size taken before the closing "\nendstream" is added, so it
        // counts the content bytes alone.
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                          "\nendstream");
    }
    objects.push_back(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    return haldimere::testing::pdfFromObjects(objects);
}

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What poppler alone needs: read the file, open it, take every page's text.
std::size_t popplerText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The whole file is read into memory inside the timed work, so poppler pays for the file read
    // just as the measured reading path does.
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    std::size_t characters = 0;
    // If the load fails, document is null, the loop never runs, and the result is zero characters.
    for (int i = 0; document && i < document->pages(); ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        // Counts UTF-8 bytes of the extracted text, which the report prints as bytes of text.
        characters += page->text().to_utf8().size();
    }
    return characters;
}

} // namespace

int main() {
    const auto scratchFolder = ScratchFolder::create("ingest");
    // Exits with status 1 when no scratch folder can be made.
    if (!scratchFolder) return 1;
    const fs::path scratch = scratchFolder->path();
    // A fixed seed makes the PDF and notes identical from run to run, so results can be compared.
    std::mt19937 random(20261213);
    int status = 0;
    try {
        const fs::path pdf = scratch / "contract.pdf";
        write(pdf, textPDF(300, random));
        const fs::path markdown = scratch / "notes";
        fs::create_directories(markdown);
        std::vector<fs::path> notes;
        // Each of the 1,000 notes is a heading followed by 6 paragraphs of 4 sentences.
        for (int i = 0; i < 1000; ++i) {
            std::string text = "# Note " + std::to_string(i) + "\n\n";
            for (int paragraph = 0; paragraph < 6; ++paragraph) {
                for (int s = 0; s < 4; ++s)
                    text += sentence(random);
                text += "\n\n";
            }
            notes.push_back(markdown / ("note-" + std::to_string(i) + ".md"));
            write(notes.back(), text);
        }

        auto library = haldimere::MatterLibrary::openAt(scratch / "library", nullptr);

        // Poppler's one-time start-up (fonts, tables) is paid by a small PDF first, for neither
        // side.
        write(scratch / "warm-up.pdf", textPDF(1, random));
        // The warm-up's result is discarded; only its start-up cost matters.
        popplerText(scratch / "warm-up.pdf");

        // Each side is timed in several rounds and its median kept: one round on a busy machine
        // swings by tens of percent. Every round stores into a fresh matter.
        std::size_t characters = 0;
        // document and added live outside the loop, so the report shows the last round's document
        // and chunk count.
        haldimere::IngestedDocument document;
        haldimere::MatterStore::AddResult added;
        std::vector<Timing> popplerRounds, readingRounds, storingRounds;
        for (int round = 0; round < rounds; ++round) {
            // Within a round, poppler runs first, then the reading, then the storing of the
            // document just read. Storing therefore always works on the same round's document.
            popplerRounds.push_back(timed([&] { characters = popplerText(pdf); }));
            readingRounds.push_back(timed([&] { document = haldimere::Ingest::read(pdf); }));
            // The matter is created outside the timed lambda, so its creation does not count as
            // storing.
            auto pdfMatter = library.create("PDF " + std::to_string(round + 1));
            storingRounds.push_back(timed([&] { added = pdfMatter.add(document); }));
        }
        const Timing poppler = median(popplerRounds), reading = median(readingRounds),
                     storing = median(storingRounds);

        auto notesMatter = library.create("Notes");
        std::int64_t noteChunks = 0;
        // The notes are timed once, not as a median, with reading and storing together, all into
        // one matter.
        const Timing notesTime = timed([&] {
            for (const auto& note : notes)
                noteChunks += notesMatter.add(haldimere::Ingest::read(note)).chunks;
        });

        // The excess of ours over theirs in percent, e.g. ours 1.3 s and theirs 1.0 s give +30.
        const auto percent = [](double ours, double theirs) {
            return 100.0 * (ours / theirs - 1.0);
        };
        std::printf("300-page text PDF (%zu bytes, %zu bytes of text, %lld chunks), seconds wall / "
                    "processor"
                    " (medians of %d rounds)\n",
                    static_cast<std::size_t>(fs::file_size(pdf)), characters,
                    static_cast<long long>(added.chunks), rounds);
        std::printf("  poppler alone (read, open, every page's text): %.3f / %.3f\n", poppler.wall,
                    poppler.processor);
        std::printf("  Ingest::read:                                  %.3f / %.3f\n", reading.wall,
                    reading.processor);
        std::printf("  MatterStore::add:                              %.3f / %.3f\n", storing.wall,
                    storing.processor);
        // The goal line compares the sum of the reading and storing medians against poppler's
        // median, separately for wall and processor time.
        std::printf("  reading and storing over poppler alone: %+.1f %% wall, %+.1f %% processor "
                    "(goal: at most +30 %%)\n",
                    percent(reading.wall + storing.wall, poppler.wall),
                    percent(reading.processor + storing.processor, poppler.processor));
        std::printf("  reading alone over poppler alone:       %+.1f %% wall, %+.1f %% processor\n",
                    percent(reading.wall, poppler.wall),
                    percent(reading.processor, poppler.processor));
        std::printf(
            "1,000 Markdown files (%lld chunks), read and stored: %.3f s wall, %.3f s processor\n",
            static_cast<long long>(noteChunks), notesTime.wall, notesTime.processor);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench failed: %s\n", error.what());
        // Any std::exception thrown during setup or timing ends the run with status 1 after its
        // message.
        status = 1;
    }
    return status;
}

// Tests of reading files into page text: kinds by extension, PDF pages, text decoding,
// refusals with their sentences, sections and fingerprints.
#include "HaldimereCore/documents/Ingest.h"

#include "ForkedChild.h"
#include "ScratchFolder.h"
#include "WordFiles.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using haldimere::IngestedDocument;
using haldimere::IngestError;
using haldimere::PageText;
using haldimere::testing::ScratchFolder;
namespace Ingest = haldimere::Ingest;

namespace {

// HALDIMERE_TEST_DATA_DIR is not defined in this file. The PDF and RTF fixtures, including the
// scanned and hostile page-tree ones, are read from its ingest subfolder.
const std::filesystem::path fixtures = std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "ingest";

std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Binary mode keeps every byte as stored, so fingerprints compared against this string match
    // the file exactly.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sentence of the IngestError that reading `file` throws, or "no error".
std::string refusal(const std::filesystem::path& file) {
    // Only an IngestError is turned into its sentence. Any other exception leaves this helper and
    // fails the calling test.
    try {
        Ingest::read(file);
    } catch (const IngestError& error) {
        return error.what();
    }
    return "no error";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Reads `file` in a child process with only `headroom` bytes of address space left, and returns
// the first page's text or the sentence of the refusal.
std::string readWithMemoryLeft(const std::filesystem::path& file, std::uintmax_t headroom) {
    const auto child = haldimere::testing::runInChild([&] {
        rlimit limit{};
        std::ifstream status("/proc/self/status");
        std::string line;
        std::uintmax_t kilobytes = 0;
        while (std::getline(status, line)) {
            // VmSize is the child's current virtual size in kilobytes, on a line like "VmSize:
            // 123456 kB". substr(7) drops the label, and stoull skips the blanks and stops at the
            // space before "kB".
            if (line.starts_with("VmSize:")) kilobytes = std::stoull(line.substr(7));
        }
        // Shifting by 10 turns kilobytes into bytes. For example, VmSize 200000 kB with 16 MiB of
        // headroom gives 204800000 + 16777216 = 221577216 bytes. The hard limit is set too, so the
        // child cannot raise it back.
        limit.rlim_cur = limit.rlim_max = (kilobytes << 10) + headroom;
        // If the limit can't be set, the report says so. That fails the caller's comparison
        // instead of reading the file with no limit.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit failed");
        try {
            const auto document = Ingest::read(file);
            return document.pages.empty() ? std::string("no text") : document.pages[0].text;
        } catch (const IngestError& error) {
            return std::string(error.what());
        }
    });
    return child.report;
}
#endif

} // namespace

TEST(DocumentReading, RefusalsNameTheFile) {
    ScratchFolder folder;
    const std::string pdf = fileBytes(fixtures / "pages-with-gaps.pdf");
    // A named pipe with no writer: reading must not wait for one.
    const auto pipe = folder.path() / "pipe.txt";
    // This is an ASSERT because without the pipe, the pipe.txt case would expect the same sentence
    // for a missing file and pass without testing a pipe.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Only the last extension is checked, as archive.txt.gz shows. A supported extension does not
    // make a directory (sub.txt) or a writerless pipe readable, and cut, deep or looping inputs
    // must end in a sentence, not a hang.
    struct Case {
        std::filesystem::path file;
        std::string sentence;
    } cases[] = {
        // The extension is checked before the file is opened, so these need not exist.
        {folder.path() / "notes",
         "notes: this kind of file isn't supported. Use PDF, Word (.docx), RTF, text or Markdown."},
        {folder.path() / "memo.doc", "memo.doc: this kind of file isn't supported. Use PDF, Word "
                                     "(.docx), RTF, text or Markdown."},
        {folder.path() / "archive.txt.gz", "archive.txt.gz: this kind of file isn't supported. Use "
                                           "PDF, Word (.docx), RTF, text or Markdown."},
        {folder.path() / "missing.pdf", "missing.pdf couldn't be opened."},
        {folder.write("sub.txt/inner", "x").parent_path(), "sub.txt couldn't be opened."},
        {fixtures / "scanned.pdf",
         "scanned.pdf has no text layer (it looks scanned). OCR isn't supported yet."},
        {folder.write("empty.pdf", ""), "empty.pdf couldn't be opened."},
        {folder.write("garbage.pdf", "this is not a PDF at all, just words"),
         "garbage.pdf couldn't be opened."},
        {folder.write("cut.pdf", pdf.substr(0, 40)), "cut.pdf couldn't be opened."},
        {folder.write("plain.docx", "plain words, not a zip archive"),
         "plain.docx couldn't be opened."},
        {folder.write("plain.rtf", "plain words, not RTF"), "plain.rtf couldn't be opened."},
        {folder.write("deep.rtf", "{\\rtf1 " + std::string(100000, '{')),
         "deep.rtf couldn't be opened."},
        {pipe, "pipe.txt couldn't be opened."},
        // Hostile page trees end as a refusal, not a hang or a crash.
        {fixtures / "page-tree-cycle.pdf",
         "page-tree-cycle.pdf has no text layer (it looks scanned). OCR isn't supported yet."},
        {fixtures / "page-count-lie.pdf",
         "page-count-lie.pdf has no text layer (it looks scanned). OCR isn't supported yet."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.file), c.sentence) << c.file;
    }
}

TEST(DocumentReading, ErrorsCompareByCaseAndName) {
    using Why = IngestError::Case;
    EXPECT_EQ(IngestError(Why::unreadable, "a.pdf"), IngestError(Why::unreadable, "a.pdf"));
    // Equality needs both the case and the file name to match. errorDescription gives the same
    // sentence that refusal() reads from what().
    EXPECT_FALSE(IngestError(Why::unreadable, "a.pdf") == IngestError(Why::noTextLayer, "a.pdf"));
    EXPECT_FALSE(IngestError(Why::unreadable, "a.pdf") == IngestError(Why::unreadable, "b.pdf"));
    EXPECT_EQ(IngestError(Why::noTextLayer, "a.pdf").errorDescription(),
              "a.pdf has no text layer (it looks scanned). OCR isn't supported yet.");
}

TEST(DocumentReading, PdfKeepsItsPagesAndListsThoseWithoutText) {
    ScratchFolder folder;
    const std::string bytes = fileBytes(fixtures / "pages-with-gaps.pdf");
    // The extension is compared in lower case.
    const auto document = Ingest::read(folder.write("Lease.PDF", bytes));
    EXPECT_EQ(document.name, "Lease.PDF");
    EXPECT_EQ(document.kind, IngestedDocument::Kind::pdf);
    EXPECT_EQ(document.sha256, Ingest::sha256(bytes));
    // Page 2 is empty and page 3 holds only spaces; text is trimmed and decoded to UTF-8.
    EXPECT_EQ(document.pages, (std::vector<PageText>{{1, "First page of the lease."},
                                                     {4, "Caf\xC3\xA9 terms on page four."}}));
    EXPECT_EQ(document.pagesWithoutText, (std::vector<int>{2, 3}));
    EXPECT_EQ(document.locator(4), "p. 4");
}

TEST(DocumentReading, TextFilesDecodeAsUtf8ElseLatin1) {
    ScratchFolder folder;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<PageText> pages;
    } cases[] = {
        {"utf8.txt", "Caf\xC3\xA9 au lait", {{1, "Caf\xC3\xA9 au lait"}}},
        {"latin1.md", "Caf\xE9 au lait", {{1, "Caf\xC3\xA9 au lait"}}},
        {"bom.markdown", "\xEF\xBB\xBF# Title\n\nBody", {{1, "# Title\n\nBody"}}},
        {"blank.txt", " \n\n\t \n", {}},
        {"empty.txt", "", {}},
    };
    // .txt, .md and .markdown files are all Kind::text. Blank and empty files give no pages, and
    // text files never list pages without text.
    for (const auto& c : cases) {
        const auto document = Ingest::read(folder.write(c.name, c.bytes));
        EXPECT_EQ(document.kind, IngestedDocument::Kind::text) << c.name;
        EXPECT_EQ(document.pages, c.pages) << c.name;
        EXPECT_TRUE(document.pagesWithoutText.empty()) << c.name;
        // The literal is split in two so the digit 2 is not read as part of the hex escape before
        // it.
        EXPECT_EQ(document.locator(2), "\xC2\xA7"
                                       "2")
            << c.name;
    }
}

TEST(DocumentReading, TextHoldsNoNulAndUtf16IsDecoded) {
    ScratchFolder folder;
    // Strings holding NUL bytes are built with an explicit size, here and in the UTF-16 cases. A
    // std::string made from a plain char pointer stops at the first NUL.
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<PageText> pages;
    } cases[] = {
        {"nul.txt", "before" + nul + " after\n\n" + nul + "next", {{1, "before after\n\nnext"}}},
        {"nul-latin1.txt", "caf\xE9" + nul + "!", {{1, "caf\xC3\xA9!"}}},
        {"nul.rtf", R"({\rtf1 before\'00 after\u0?!})", {{1, "before after!"}}},
        {"utf16le.txt", std::string("\xFF\xFEH\0i\0\n\0\xE9\0", 10), {{1, "Hi\n\xC3\xA9"}}},
        {"utf16be.md",
         std::string("\xFE\xFF\0H\0i\xD8\x3D\xDE\x00", 10),
         {{1, "Hi\xF0\x9F\x98\x80"}}},
        // A lone surrogate and a last odd byte are replaced, not dropped silently.
        {"utf16-damaged.txt",
         std::string("\xFF\xFE"
                     "a\0\x00\xDC"
                     "b",
                     7),
         {{1, "a\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    };
    // NUL bytes are dropped whichever way the file is decoded, including those produced by RTF
    // escapes.
    for (const auto& c : cases) {
        const auto document = Ingest::read(folder.write(c.name, c.bytes));
        EXPECT_EQ(document.pages, c.pages) << c.name;
        // The fingerprint covers the raw bytes, NULs and byte order marks included, not the
        // cleaned text.
        EXPECT_EQ(document.sha256, Ingest::sha256(c.bytes)) << c.name;
    }
}

TEST(DocumentReading, TextFilesAboveTheLimitAreRefused) {
    ScratchFolder folder;
    // Sparse files: the size is what counts, not what is written.
    const auto sized = [&](const char* name, std::uintmax_t size) {
        const auto file = folder.write(name, "");
        std::filesystem::resize_file(file, size);
        return file;
    };
    for (const char* name : {"huge.txt", "huge.md", "huge.rtf"}) {
        EXPECT_EQ(refusal(sized(name, Ingest::maximumTextFileBytes + 1)),
                  std::string(name) + " couldn't be opened.");
    }
    // At the limit it is read: all NUL bytes, so no text at all.
    const auto document = Ingest::read(sized("full.txt", Ingest::maximumTextFileBytes));
    EXPECT_TRUE(document.pages.empty());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(DocumentReading, RunningOutOfMemoryIsAnUnreadableFile) {
    // With too little address space left to hold the file, reading ends in the reader's own
    // sentence, not in an allocation failure the caller was never told about.
    ScratchFolder folder;
    // 48 << 20 is 48 MiB of text, and 16 << 20 leaves only 16 MiB of address space above the
    // child's current size, less than the file itself.
    const auto file = folder.write("large.txt", std::string(48 << 20, 'a'));
    EXPECT_EQ(readWithMemoryLeft(file, 16 << 20), "large.txt couldn't be opened.");
}
#endif

TEST(DocumentReading, RichTextFilesArePackedIntoSections) {
    const auto rtf = Ingest::read(fixtures / "memo.rtf");
    // An RTF file is its own kind. A short one becomes a single section numbered 1, with no pages
    // listed as empty.
    EXPECT_EQ(rtf.kind, IngestedDocument::Kind::rtf);
    EXPECT_EQ(rtf.pages, (std::vector<PageText>{
                             {1, "Memo\n\n\n\nThe caf\xC3\xA9 opens at nine.\nBring the keys."}}));
    EXPECT_TRUE(rtf.pagesWithoutText.empty());
}

TEST(DocumentReading, LongWordAndRtfFilesBecomeSeveralSections) {
    // A contract of sixty paragraphs of about 150 characters each, written both ways.
    std::vector<std::string> paragraphs;
    // The same sixty paragraphs are written three ways: as Word body markup, as RTF with one \par
    // each, and as plain text joined by blank lines. The expected sections come from the plain
    // text at a target of 3000, so both readers must yield exactly that text and section it the
    // same way.
    std::string body, rtf = "{\\rtf1\\ansi ", text;
    for (int clause = 1; clause <= 60; ++clause) {
        const std::string paragraph =
            "Clause " + std::to_string(clause) +
            ". The tenant keeps the premises in good repair and returns them in the same "
            "condition at the end of the term, fair wear and tear excepted.";
        body += "<w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p>";
        rtf += paragraph + "\\par\n";
        text += (text.empty() ? "" : "\n\n") + paragraph;
    }
    rtf += "}";
    const std::vector<PageText> expected = Ingest::sections(text, 3000);
    ASSERT_EQ(expected.size(), 3u); // about twenty paragraphs to a section
    ScratchFolder folder;
    for (const auto& file : {folder.write("Lease.docx", haldimere::testing::docx(body)),
                             folder.write("Lease.rtf", rtf)}) {
        const auto document = Ingest::read(file);
        EXPECT_EQ(document.pages, expected) << file.filename();
        EXPECT_EQ(document.locator(int(document.pages.size())), "\u00A73");
    }
}

TEST(DocumentReading, LargeLinkedAndPipedDocumentsAreRefusedUnread) {
    ScratchFolder folder;
    const auto target = folder.write("real.pdf", fileBytes(fixtures / "pages-with-gaps.pdf"));
    const auto word = folder.write("real.docx", haldimere::testing::docx("<w:p/>"));
    const auto text = folder.write("real.txt", "words");
    std::vector<std::filesystem::path> files;
    // Sparse files of six gigabytes: the size alone refuses them, before a byte is read.
    for (const char* name : {"huge.pdf", "huge.docx"}) {
        files.push_back(folder.write(name, ""));
        // The ull suffix is needed because 6 << 30 overflows a 32-bit int. These 6 GiB sparse
        // files hold no data, so only their size can get them refused.
        std::filesystem::resize_file(files.back(), 6ull << 30);
    }
    for (const auto& [name, to] :
         {std::pair{"link.pdf", target}, {"link.docx", word}, {"link.txt", text}}) {
        files.push_back(folder.path() / name);
        // Each link points at a real, readable file of a supported kind, yet the link must still
        // be refused. The pipe gets a .docx name so the extension alone does not refuse it.
        std::filesystem::create_symlink(to, files.back());
    }
    files.push_back(folder.path() / "pipe.docx");
    ASSERT_EQ(::mkfifo(files.back().c_str(), 0600), 0);
    for (const auto& file : files) {
        EXPECT_EQ(refusal(file), file.filename().string() + " couldn't be opened.");
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(DocumentReading, PdfLargerThanTheMemoryLeftIsRead) {
    // One page of text and an unused stream of 256 MB (a hole in a sparse file): the file is read
    // from disk as needed, so it never has to fit in memory.
    ScratchFolder folder;
    const auto file = folder.path() / "padded.pdf";
    std::string head = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // Each call records the object's byte offset before appending it, and the object number is the
    // count of offsets so far. The calls below therefore make objects 1 to 5 in order, matching
    // the 2 0 R to 5 0 R references.
    const auto object = [&](const std::string& contents) {
        offsets.push_back(head.size());
        head += std::to_string(offsets.size()) + " 0 obj\n" + contents + "\nendobj\n";
    };
    const std::string page = "BT /F1 12 Tf 72 720 Td (Padded lease.) Tj ET";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources "
           "<< /Font << /F1 5 0 R >> >> >>");
    object("<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page + "\nendstream");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const std::size_t padding = std::size_t{256} << 20;
    // Object 6 is opened by hand with a 256 MiB /Length. Its header is written, then resize_file
    // extends the file with a hole of exactly that many zero bytes as the stream's data.
    offsets.push_back(head.size());
    head += "6 0 obj\n<< /Length " + std::to_string(padding) + " >>\nstream\n";
    folder.write(file.filename(), head);
    std::filesystem::resize_file(file, head.size() + padding);
    std::string tail = "\nendstream\nendobj\n";
    // The cross-reference table starts after the hole and the close of object 6. Its offset is
    // head + padding + the tail so far, taken before the table is appended.
    const std::size_t xref = head.size() + padding + tail.size();
    // "0 7" covers objects 0 to 6. Entry 0 is the free entry every table starts with, followed by
    // one in-use entry per recorded offset.
    tail += "xref\n0 7\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char entry[21];
        // Each entry must be exactly 20 bytes: a ten-digit offset, space, five-digit generation,
        // space, n, space, newline. The 21st byte holds snprintf's terminating NUL.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        tail += entry;
    }
    tail += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    // Append mode puts the tail after the hole instead of overwriting the start of the file.
    std::ofstream(file, std::ios::binary | std::ios::app) << tail;

    // The 64 MiB of headroom is a quarter of the padding alone, so getting the page's text must
    // not need the whole file in memory.
    EXPECT_EQ(readWithMemoryLeft(file, 64 << 20), "Padded lease.");
}
#endif

TEST(DocumentReading, SameBytesSameFingerprintWhateverTheName) {
    ScratchFolder folder;
    const auto a = Ingest::read(folder.write("a.txt", "same words"));
    const auto b = Ingest::read(folder.write("b.md", "same words"));
    EXPECT_EQ(a.sha256, b.sha256);
    struct Case {
        std::string bytes;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("\0\xFF", 2),
         "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    // These are SHA-256 digests in lower-case hex, including one for the empty input and one for
    // two bytes that include a NUL.
    for (const auto& c : cases)
        EXPECT_EQ(Ingest::sha256(c.bytes), c.digest);
}

TEST(DocumentReading, KindsRoundTripThroughTheirRawText) {
    for (auto kind : {IngestedDocument::Kind::pdf, IngestedDocument::Kind::docx,
                      IngestedDocument::Kind::rtf, IngestedDocument::Kind::text}) {
        EXPECT_EQ(haldimere::kindFromRawValue(haldimere::rawValue(kind)), kind);
    }
    // "txt" is a file extension, not a raw value, so it maps to no kind.
    EXPECT_EQ(haldimere::kindFromRawValue("txt"), std::nullopt);
    EXPECT_EQ(Ingest::supportedExtensions(),
              (std::set<std::string>{"pdf", "docx", "rtf", "txt", "md", "markdown"}));
}

TEST(Sections, ParagraphsArePackedUpToTheTarget) {
    const auto paragraph = [](char letter, int length) {
        return std::string(static_cast<std::size_t>(length), letter);
    };
    const auto join = [](const std::vector<std::string>& pieces) {
        std::string out;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            out += (i ? "\n\n" : "") + pieces[i];
        return out;
    };
    // A section closes when adding the next paragraph would take it past the target, counting
    // separators already inside it. With 1000-letter paragraphs, 1000 + 2 + 1000 = 2002, and
    // another 1000 gives 3002 > 3000, so each section holds two.
    const std::string a = paragraph('a', 1000), b = paragraph('b', 1000), c = paragraph('c', 1000),
                      d = paragraph('d', 1000), e = paragraph('e', 1000);
    // With 999 letters in the middle, 1000 + 2 + 999 + 1000 = 3001 still closes; leaving the inner
    // separator out would give 2999. Two 1500s make 3000 without the separator about to be added,
    // so they share a section, while 1500 + 1501 = 3001 does not.
    struct Case {
        const char* what;
        std::string text;
        std::vector<PageText> expected;
    } cases[] = {
        {"five paragraphs of 1000",
         join({a, b, c, d, e}),
         {{1, a + "\n\n" + b}, {2, c + "\n\n" + d}, {3, e}}},
        {"three paragraphs of 2000",
         join({a + a, b + b, c + c}),
         {{1, a + a}, {2, b + b}, {3, c + c}}},
        {"a paragraph of spaces, then a long one",
         join({"    ", paragraph('x', 3000)}),
         {{1, ""}, {2, paragraph('x', 3000)}}},
        {"empty paragraphs stay inside a section", "one\n\n\n\ntwo\n\n", {{1, "one\n\n\n\ntwo"}}},
        {"only white space", "  \n\n \t\n\n", {}},
        {"a paragraph longer than the target is not split",
         paragraph('y', 3500),
         {{1, paragraph('y', 3500)}}},
        {"the separator inside the section counts",
         join({a, paragraph('b', 999), c}),
         {{1, a + "\n\n" + paragraph('b', 999)}, {2, c}}},
        {"the separator about to be added does not",
         join({paragraph('p', 1500), paragraph('q', 1500)}),
         {{1, paragraph('p', 1500) + "\n\n" + paragraph('q', 1500)}}},
        {"one character over the target closes",
         join({paragraph('p', 1500), paragraph('q', 1501)}),
         {{1, paragraph('p', 1500)}, {2, paragraph('q', 1501)}}},
    };
    // The four spaces count (4 + 3000 > 3000), so the long paragraph starts section 2 and section
    // 1 is left as empty trimmed text. Trailing blank lines are trimmed, inner empty paragraphs
    // are kept, and all-white-space text gives no sections.
    for (const auto& c : cases) {
        EXPECT_EQ(Ingest::sections(c.text, 3000), c.expected) << c.what;
    }
}

TEST(Sections, LengthsCountCharactersNotBytes) {
    // 1500 accented letters (two code points each) and 1500 more fit one section of 3000.
    std::string accented;
    for (int i = 0; i < 1500; ++i)
        accented += "e\xCC\x81";
    // Each half is 1500 characters. Even with the separator, 1500 + 2 + 1500 = 3002 fits 3002,
    // while 1500 + 1500 = 3000 already exceeds 2999. Counted as code points (3000 per half) or
    // bytes (4500), both targets would split.
    const auto sections = Ingest::sections(accented + "\n\n" + accented, 3002);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(Ingest::sections(accented + "\n\n" + accented, 2999).size(), 2u);
}

TEST(DocumentReading, ReadsRunAtOnceOnSeveralThreads) {
    ScratchFolder folder;
    const std::vector<std::filesystem::path> files{fixtures / "pages-with-gaps.pdf",
                                                   fixtures / "memo.rtf",
                                                   folder.write("note.md", "# Note\n\nSome text.")};
    // The expected documents are read on this thread before any other starts. Each round appends
    // the files in order, so entry i of every result must equal expected[i % 3].
    std::vector<IngestedDocument> expected;
    for (const auto& file : files)
        expected.push_back(Ingest::read(file));
    std::vector<std::vector<IngestedDocument>> results(4);
    std::vector<std::thread> threads;
    // Each thread appends only to its own element of results. That vector is sized before the
    // threads start and never resized, so the threads share inputs but no output.
    for (auto& result : results) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                for (const auto& file : files)
                    result.push_back(Ingest::read(file));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), 5 * files.size());
        for (std::size_t i = 0; i < result.size(); ++i)
            EXPECT_EQ(result[i], expected[i % files.size()]);
    }
}

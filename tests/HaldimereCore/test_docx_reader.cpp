// Tests of the Word reader: paragraphs, runs, tabs and breaks from word/document.xml, and
// refusal of damaged, oversized and foreign archives. Documents are built with libzip.
#include "HaldimereCore/documents/DocxReader.h"
#include "HaldimereCore/documents/Ingest.h"

#include "ScratchFolder.h"
#include "WordFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace DocxReader = haldimere::DocxReader;
using haldimere::testing::docx;
using haldimere::testing::ScratchFolder;
using haldimere::testing::wordDocument;
using haldimere::testing::zipOf;

TEST(DocxReader, ReadsParagraphsRunsTabsAndBreaks) {
    struct Case {
        const char* what;
        std::string body;
        std::string text;
        // The prefix defaults to "w". The case that sets it to "x" checks that elements are
        // matched by namespace, not by the literal prefix.
        std::string prefix = "w";
    } cases[] = {
        {"paragraphs are separated by a blank line",
         "<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p><w:r><w:t>Two</w:t></w:r></w:p>", "One\n\nTwo"},
        {"runs join",
         "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>lo</w:t></w:r></w:p>",
         "Hello"},
        {"tab, line break and carriage return",
         "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/><w:t>d</w:t></w:r></"
         "w:p>",
         "a\tb\nc\nd"},
        {"tab stops in paragraph properties are not tabs",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" "
         "w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>",
         "x"},
        {"preserved spaces and entities",
         "<w:p><w:r><w:t xml:space=\"preserve\">a </w:t><w:t xml:space=\"preserve\"> "
         "</w:t><w:t>&amp; &lt;b&gt;</w:t></w:r></w:p>",
         "a  & <b>"},
        {"empty paragraphs stay empty paragraphs", "<w:p/><w:p><w:r><w:t>x</w:t></w:r></w:p><w:p/>",
         "\n\nx\n\n"},
        {"deleted text and field codes are left out",
         "<w:p><w:del><w:r><w:delText>old</w:delText></w:r></w:del><w:r><w:instrText>PAGE</"
         "w:instrText></w:r>"
         "<w:r><w:t>new</w:t></w:r></w:p>",
         "new"},
        {"tables read cell by cell",
         "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B1</"
         "w:t></w:r></w:p></w:tc>"
         "</w:tr></w:tbl>",
         "A1\n\nB1"},
        {"alternative content is read once",
         "<w:p><w:r><mc:AlternateContent><mc:Choice><w:p><w:r><w:t>box</w:t></w:r></w:p></"
         "mc:Choice>"
         "<mc:Fallback><w:p><w:r><w:t>box</w:t></w:r></w:p></mc:Fallback></mc:AlternateContent></"
         "w:r></w:p>",
         "box\n\n"},
        {"another prefix for the same namespace", "<x:p><x:r><x:t>other</x:t></x:r></x:p>", "other",
         "x"},
        {"UTF-8 text", "<w:p><w:r><w:t>Caf\xC3\xA9</w:t></w:r></w:p>", "Caf\xC3\xA9"},
    };
    // A tab inside paragraph properties is a tab stop and adds nothing. Deleted text and field
    // codes are skipped, each table cell is its own paragraph, and only one of Choice and Fallback
    // is read.
    for (const auto& c : cases) {
        EXPECT_EQ(DocxReader::plainText(docx(c.body, c.prefix)), c.text) << c.what;
    }
}

TEST(DocxReader, RefusesDamagedForeignAndOversizedArchives) {
    const std::string good = docx("<w:p><w:r><w:t>fine</w:t></w:r></w:p>");
    // Highly compressible parts: a zip bomb in miniature, just past each bound.
    const std::string bomb =
        zipOf({{"word/document.xml",
                wordDocument("") + std::string(DocxReader::maximumDocumentBytes, ' ')}});
    std::string manyElements = "<w:document>";
    // i runs up to the bound inclusive, so there are maximumMarkupItems + 1 empty elements, plus
    // the document element.
    for (std::size_t i = 0; i <= DocxReader::maximumMarkupItems; ++i)
        manyElements += "<a/>";
    manyElements += "</w:document>";
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not a zip archive", "PK but not really"},
        {"empty", ""},
        {"truncated archive", good.substr(0, good.size() / 2)},
        {"archive without the document part", zipOf({{"word/other.xml", "<x/>"}})},
        {"document part that is not XML", zipOf({{"word/document.xml", "<w:document><w:p>"}})},
        {"document part inflating past the bound", bomb},
        {"document part with too many elements", zipOf({{"word/document.xml", manyElements}})},
    };
    for (const auto& c : cases) {
        // Each input must throw DocxReader::Error specifically; any other exception type fails the
        // expectation.
        EXPECT_THROW(DocxReader::plainText(c.bytes), DocxReader::Error) << c.what;
    }
    EXPECT_EQ(DocxReader::plainText(good), "fine");
}

TEST(DocxReader, EveryTruncationIsRefused) {
    // The archive's directory is at its end, so no shorter piece is a Word document.
    const std::string good = docx("<w:p><w:r><w:t>fine</w:t></w:r></w:p>");
    // Stepping by 7 tries prefixes from the empty string up to one to seven bytes short of the
    // whole archive, and every one must be refused.
    for (std::size_t length = 0; length < good.size(); length += 7) {
        EXPECT_THROW(DocxReader::plainText(good.substr(0, length)), DocxReader::Error) << length;
    }
    EXPECT_EQ(DocxReader::plainText(good), "fine");
}

TEST(DocxReader, IngestReadsAWordFileIntoSections) {
    ScratchFolder folder;
    const std::string bytes = docx("<w:p><w:r><w:t>Agreement</w:t></w:r></w:p><w:p/"
                                   "><w:p><w:r><w:t>Both parties agree.</w:t></w:r></w:p>");
    // An upper-case .DOCX name is still read as Word. The empty paragraph between the two makes
    // four newlines between their texts, and the fingerprint is of the archive bytes, not the
    // text.
    const auto document = haldimere::Ingest::read(folder.write("Contract.DOCX", bytes));
    EXPECT_EQ(document.kind, haldimere::IngestedDocument::Kind::docx);
    EXPECT_EQ(document.pages,
              (std::vector<haldimere::PageText>{{1, "Agreement\n\n\n\nBoth parties agree."}}));
    EXPECT_EQ(document.sha256, haldimere::Ingest::sha256(bytes));
}

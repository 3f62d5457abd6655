// Tests of the Word reader: paragraphs, runs, tabs and breaks from word/document.xml, and
// refusal of damaged, oversized and foreign archives. Documents are built here with libzip.
#include "HaldimereCore/documents/DocxReader.h"
#include "HaldimereCore/documents/Ingest.h"

#include "ScratchFolder.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace DocxReader = haldimere::DocxReader;
using haldimere::testing::ScratchFolder;

namespace {

// A zip archive holding `entries` (name to contents), deflated.
std::string zipOf(const std::map<std::string, std::string>& entries) {
    ScratchFolder folder;
    const auto file = folder.path() / "archive.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("cannot create a zip archive");
    for (const auto& [name, contents] : entries) {
        zip_source_t* source = zip_source_buffer(archive, contents.data(), contents.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("cannot add to a zip archive");
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write a zip archive");
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string wordDocument(const std::string& body, const std::string& prefix = "w") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + prefix +
           ":document xmlns:" + prefix +
           "=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
           "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"><" +
           prefix + ":body>" + body + "</" + prefix + ":body></" + prefix + ":document>";
}

std::string docx(const std::string& body, const std::string& prefix = "w") {
    return zipOf(
        {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", wordDocument(body, prefix)}});
}

} // namespace

TEST(DocxReader, ReadsParagraphsRunsTabsAndBreaks) {
    struct Case {
        const char* what;
        std::string body;
        std::string text;
        std::string prefix = "w";
    } cases[] = {
        {"paragraphs end with a line feed",
         "<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p><w:r><w:t>Two</w:t></w:r></w:p>", "One\nTwo\n"},
        {"runs join",
         "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>lo</w:t></w:r></w:p>",
         "Hello\n"},
        {"tab, line break and carriage return",
         "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/><w:t>d</w:t></w:r></"
         "w:p>",
         "a\tb\nc\nd\n"},
        {"tab stops in paragraph properties are not tabs",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" "
         "w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>",
         "x\n"},
        {"preserved spaces and entities",
         "<w:p><w:r><w:t xml:space=\"preserve\">a </w:t><w:t xml:space=\"preserve\"> "
         "</w:t><w:t>&amp; &lt;b&gt;</w:t></w:r></w:p>",
         "a  & <b>\n"},
        {"empty paragraphs give blank lines", "<w:p/><w:p><w:r><w:t>x</w:t></w:r></w:p><w:p/>",
         "\nx\n\n"},
        {"deleted text and field codes are left out",
         "<w:p><w:del><w:r><w:delText>old</w:delText></w:r></w:del><w:r><w:instrText>PAGE</"
         "w:instrText></w:r>"
         "<w:r><w:t>new</w:t></w:r></w:p>",
         "new\n"},
        {"tables read cell by cell",
         "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B1</"
         "w:t></w:r></w:p></w:tc>"
         "</w:tr></w:tbl>",
         "A1\nB1\n"},
        {"alternative content is read once",
         "<w:p><w:r><mc:AlternateContent><mc:Choice><w:p><w:r><w:t>box</w:t></w:r></w:p></"
         "mc:Choice>"
         "<mc:Fallback><w:p><w:r><w:t>box</w:t></w:r></w:p></mc:Fallback></mc:AlternateContent></"
         "w:r></w:p>",
         "box\n\n"},
        {"another prefix for the same namespace", "<x:p><x:r><x:t>other</x:t></x:r></x:p>",
         "other\n", "x"},
        {"UTF-8 text", "<w:p><w:r><w:t>Caf\xC3\xA9</w:t></w:r></w:p>", "Caf\xC3\xA9\n"},
    };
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
        EXPECT_THROW(DocxReader::plainText(c.bytes), DocxReader::Error) << c.what;
    }
    EXPECT_EQ(DocxReader::plainText(good), "fine\n");
}

TEST(DocxReader, EveryTruncationIsRefused) {
    // The archive's directory is at its end, so no shorter piece is a Word document.
    const std::string good = docx("<w:p><w:r><w:t>fine</w:t></w:r></w:p>");
    for (std::size_t length = 0; length < good.size(); length += 7) {
        EXPECT_THROW(DocxReader::plainText(good.substr(0, length)), DocxReader::Error) << length;
    }
    EXPECT_EQ(DocxReader::plainText(good), "fine\n");
}

TEST(DocxReader, IngestReadsAWordFileIntoSections) {
    ScratchFolder folder;
    const std::string bytes = docx("<w:p><w:r><w:t>Agreement</w:t></w:r></w:p><w:p/"
                                   "><w:p><w:r><w:t>Both parties agree.</w:t></w:r></w:p>");
    const auto document = haldimere::Ingest::read(folder.write("Contract.DOCX", bytes));
    EXPECT_EQ(document.kind, haldimere::IngestedDocument::Kind::docx);
    EXPECT_EQ(document.pages,
              (std::vector<haldimere::PageText>{{1, "Agreement\n\nBoth parties agree."}}));
    EXPECT_EQ(document.sha256, haldimere::Ingest::sha256(bytes));
}

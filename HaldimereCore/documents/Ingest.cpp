// Reads one user-chosen file into page text: PDF pages through poppler, Word and RTF through the
// project's readers, text and Markdown as UTF-8 (or Latin-1), the latter packed into sections.
#include "HaldimereCore/documents/Ingest.h"

#include "HaldimereCore/crypto/Sha256.h"
#include "HaldimereCore/documents/DocxReader.h"
#include "HaldimereCore/documents/RtfReader.h"
#include "HaldimereCore/platform/ReadOnlyFile.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace haldimere {
namespace {

constexpr int sectionTarget = 3000;

// The whole file, or nothing when it cannot be opened or read (directories included).
std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    try {
        ReadOnlyFile opened = ReadOnlyFile::open(file);
        if (!opened.isRegularFile()) return std::nullopt;
        std::string bytes;
        bytes.reserve(opened.size());
        char block[1 << 16];
        while (true) {
            const std::size_t got = opened.read(block, sizeof block);
            bytes.append(block, got);
            if (got < sizeof block) break;
        }
        return bytes;
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

void silencePoppler() {
    static std::once_flag once;
    std::call_once(
        once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

IngestedDocument readPDF(const std::string& bytes, IngestedDocument document) {
    const auto unreadable = [&] {
        return IngestError(IngestError::Case::unreadable, document.name);
    };
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw unreadable();
    silencePoppler();
    std::unique_ptr<poppler::document> pdf(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    // A document locked by a password shows no text; that is not the same as a scan.
    if (!pdf || pdf->is_locked()) throw unreadable();
    const int count = pdf->pages();
    for (int index = 0; index < count; ++index) {
        std::string text;
        if (std::unique_ptr<poppler::page> page{pdf->create_page(index)}) {
            const poppler::byte_array utf8 = page->text().to_utf8();
            text.assign(utf8.begin(), utf8.end());
        }
        const std::string_view kept = UnicodeText::trimmed(text);
        if (kept.empty()) {
            document.pagesWithoutText.push_back(index + 1);
        } else {
            document.pages.push_back(PageText{index + 1, std::string(kept)});
        }
    }
    if (document.pages.empty()) throw IngestError(IngestError::Case::noTextLayer, document.name);
    return document;
}

std::string decodeText(std::string_view bytes) {
    if (UnicodeText::isValidUTF8(bytes)) {
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
            bytes.remove_prefix(3); // a byte-order mark is not text
        return std::string(bytes);
    }
    return UnicodeText::latin1ToUTF8(bytes);
}

} // namespace

std::string pageLocator(IngestedDocument::Kind kind, std::int64_t page) {
    return (kind == IngestedDocument::Kind::pdf ? "p. " : "§") + std::to_string(page);
}

std::string IngestedDocument::locator(int page) const {
    return pageLocator(kind, page);
}

std::string_view rawValue(IngestedDocument::Kind kind) {
    switch (kind) {
    case IngestedDocument::Kind::pdf:
        return "pdf";
    case IngestedDocument::Kind::docx:
        return "docx";
    case IngestedDocument::Kind::rtf:
        return "rtf";
    case IngestedDocument::Kind::text:
        break;
    }
    return "text";
}

std::optional<IngestedDocument::Kind> kindFromRawValue(std::string_view raw) {
    for (auto kind : {IngestedDocument::Kind::pdf, IngestedDocument::Kind::docx,
                      IngestedDocument::Kind::rtf, IngestedDocument::Kind::text}) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

namespace Ingest {

const std::set<std::string>& supportedExtensions() {
    static const std::set<std::string> extensions{"pdf", "docx", "rtf", "txt", "md", "markdown"};
    return extensions;
}

std::string sha256(std::string_view bytes) {
    return Sha256::hex(bytes);
}

IngestedDocument read(const std::filesystem::path& file) {
    IngestedDocument document;
    document.name = file.filename().string();
    std::string extension = file.extension().string();
    if (!extension.empty()) extension = UnicodeText::lowercased(extension.substr(1));
    if (!supportedExtensions().contains(extension)) {
        throw IngestError(IngestError::Case::unsupported, document.name);
    }
    const std::optional<std::string> bytes = readWholeFile(file);
    if (!bytes) throw IngestError(IngestError::Case::unreadable, document.name);
    document.sha256 = sha256(*bytes);

    if (extension == "pdf") {
        document.kind = IngestedDocument::Kind::pdf;
        return readPDF(*bytes, std::move(document));
    }
    std::string text;
    try {
        if (extension == "docx") {
            document.kind = IngestedDocument::Kind::docx;
            text = DocxReader::plainText(*bytes);
        } else if (extension == "rtf") {
            document.kind = IngestedDocument::Kind::rtf;
            text = RtfReader::plainText(*bytes);
        } else {
            document.kind = IngestedDocument::Kind::text;
            text = decodeText(*bytes);
        }
    } catch (const DocumentFormatError&) {
        // Only a reader's verdict on the bytes makes the file unreadable; any other failure
        // (out of memory, say) passes on as itself.
        throw IngestError(IngestError::Case::unreadable, document.name);
    }
    document.pages = sections(text, sectionTarget);
    return document;
}

std::vector<PageText> sections(std::string_view text, int target) {
    std::vector<PageText> result;
    std::string current;
    std::size_t currentLength = 0; // in characters
    const auto close = [&] {
        result.push_back(PageText{static_cast<int>(result.size()) + 1,
                                  std::string(UnicodeText::trimmed(current))});
        current.clear();
        currentLength = 0;
    };
    std::size_t at = 0;
    while (true) {
        const std::size_t found = text.find("\n\n", at);
        const std::string_view paragraph =
            text.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at);
        const std::size_t length = UnicodeText::graphemeCount(paragraph);
        if (!current.empty() && currentLength + length > static_cast<std::size_t>(target)) close();
        if (!current.empty()) {
            // A section ending in CR joins the separator's first LF into one character.
            currentLength += (current.back() == '\r') ? 1 : 2;
            current += "\n\n";
        }
        current += paragraph;
        currentLength += length;
        if (found == std::string_view::npos) break;
        at = found + 2;
    }
    const std::string_view rest = UnicodeText::trimmed(current);
    if (!rest.empty())
        result.push_back(PageText{static_cast<int>(result.size()) + 1, std::string(rest)});
    return result;
}

} // namespace Ingest
} // namespace haldimere

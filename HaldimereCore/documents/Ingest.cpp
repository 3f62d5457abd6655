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

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace haldimere {
namespace {

constexpr int sectionTarget = 3000;

// The rest of the open file, or nothing when it holds more than `limit` bytes.
std::optional<std::string> readRest(ReadOnlyFile& file, std::size_t limit) {
    std::string bytes;
    bytes.reserve(file.size());
    char block[1 << 16];
    while (true) {
        const std::size_t got = file.read(block, sizeof block);
        // The file may have grown since it was measured.
        if (bytes.size() + got > limit) return std::nullopt;
        bytes.append(block, got);
        if (got < sizeof block) break;
    }
    return bytes;
}

// The fingerprint of the open file read block by block, or nothing when it holds more than
// `limit` bytes.
std::optional<std::string> fingerprint(ReadOnlyFile& file, std::size_t limit) {
    file.adviseSequential();
    Sha256 digest;
    std::size_t total = 0;
    char block[1 << 16];
    while (true) {
        const std::size_t got = file.read(block, sizeof block);
        total += got;
        if (total > limit) return std::nullopt;
        digest.update(block, got);
        if (got < sizeof block) break;
    }
    return digest.finishHex();
}

// Text that a store can keep whole and a reader can show: NUL characters are dropped.
void dropNuls(std::string& text) {
    std::erase(text, '\0');
}

void silencePoppler() {
    static std::once_flag once;
    std::call_once(
        once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

IngestedDocument readPDF(const ReadOnlyFile& file, IngestedDocument document) {
    const auto unreadable = [&] {
        return IngestError(IngestError::Case::unreadable, document.name);
    };
    silencePoppler();
    // Poppler reads the file as it needs it. It opens the descriptor's own file, so the path is
    // not looked up again (a link or pipe put in its place meanwhile is never reached).
    std::unique_ptr<poppler::document> pdf(
        poppler::document::load_from_file("/proc/self/fd/" + std::to_string(file.descriptor())));
    // A document locked by a password shows no text; that is not the same as a scan.
    if (!pdf || pdf->is_locked()) throw unreadable();
    const int count = pdf->pages();
    for (int index = 0; index < count; ++index) {
        std::string text;
        if (std::unique_ptr<poppler::page> page{pdf->create_page(index)}) {
            const poppler::byte_array utf8 = page->text().to_utf8();
            text.assign(utf8.begin(), utf8.end());
            dropNuls(text);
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

// UTF-16 text after its byte-order mark; a lone surrogate or a last odd byte becomes U+FFFD.
std::string utf16ToUTF8(std::string_view bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size() / 2 + bytes.size() / 4);
    const auto unit = [&](std::size_t at) -> char32_t {
        const auto high = static_cast<unsigned char>(bytes[at + (bigEndian ? 0 : 1)]);
        const auto low = static_cast<unsigned char>(bytes[at + (bigEndian ? 1 : 0)]);
        return (char32_t{high} << 8) | low;
    };
    std::size_t at = 0;
    for (; at + 1 < bytes.size(); at += 2) {
        const char32_t first = unit(at);
        if (first >= 0xD800 && first <= 0xDBFF && at + 3 < bytes.size()) {
            const char32_t second = unit(at + 2);
            if (second >= 0xDC00 && second <= 0xDFFF) {
                UnicodeText::appendUTF8(out,
                                        0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
                at += 2;
                continue;
            }
        }
        UnicodeText::appendUTF8(out, first); // a lone surrogate comes out as U+FFFD
    }
    if (at < bytes.size()) UnicodeText::appendUTF8(out, 0xFFFD);
    return out;
}

// The text of a text or Markdown file: UTF-16 when it starts with that byte-order mark, else
// UTF-8 when it is valid UTF-8, else ISO Latin-1. Valid UTF-8 keeps its buffer.
std::string decodeText(std::string bytes) {
    const std::string_view view = bytes;
    if (view.starts_with("\xFF\xFE")) return utf16ToUTF8(view.substr(2), false);
    if (view.starts_with("\xFE\xFF")) return utf16ToUTF8(view.substr(2), true);
    if (UnicodeText::isValidUTF8(view)) {
        if (view.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3); // a byte-order mark is not text
        return bytes;
    }
    return UnicodeText::latin1ToUTF8(view);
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
    // A reader's verdict on the bytes, or memory running out on them, is this file being
    // unreadable: the caller shows the sentence and goes on with the next file. Any other failure
    // passes on as itself.
    try {
        ReadOnlyFile opened = ReadOnlyFile::open(file, ReadOnlyFile::Links::refuse);
        // PDF and Word files carry far more than their text and are read from the file.
        const bool rich = extension == "pdf" || extension == "docx";
        const std::size_t limit = rich ? maximumDocumentFileBytes : maximumTextFileBytes;
        if (!opened.isRegularFile() || opened.size() > limit)
            throw IngestError(IngestError::Case::unreadable, document.name);
        std::string text;
        if (rich) {
            std::optional<std::string> digest = fingerprint(opened, limit);
            if (!digest) throw IngestError(IngestError::Case::unreadable, document.name);
            document.sha256 = std::move(*digest);
            if (extension == "pdf") {
                document.kind = IngestedDocument::Kind::pdf;
                return readPDF(opened, std::move(document));
            }
            document.kind = IngestedDocument::Kind::docx;
            text = DocxReader::plainText(opened);
        } else {
            std::optional<std::string> bytes = readRest(opened, limit);
            if (!bytes) throw IngestError(IngestError::Case::unreadable, document.name);
            document.sha256 = sha256(*bytes);
            if (extension == "rtf") {
                document.kind = IngestedDocument::Kind::rtf;
                text = RtfReader::plainText(*bytes);
            } else {
                document.kind = IngestedDocument::Kind::text;
                text = decodeText(std::move(*bytes));
            }
        }
        dropNuls(text);
        document.pages = sections(text, sectionTarget);
        return document;
    } catch (const DocumentFormatError&) {
        throw IngestError(IngestError::Case::unreadable, document.name);
    } catch (const std::filesystem::filesystem_error&) {
        // Opening or reading failed; the system's own sentence is not the user's.
        throw IngestError(IngestError::Case::unreadable, document.name);
    } catch (const std::bad_alloc&) {
        // A file whose text needs more memory than there is cannot be read; the caller goes on
        // with the next file.
        throw IngestError(IngestError::Case::unreadable, document.name);
    } catch (const std::length_error&) {
        // The same for a text longer than a string can hold.
        throw IngestError(IngestError::Case::unreadable, document.name);
    }
}

std::vector<PageText> sections(std::string_view text, int target) {
    std::vector<PageText> result;
    // The current section is text[from, to): its paragraphs with the separators between them as
    // they stand in the text. It is copied once, trimmed, when it is closed, so a long text is
    // not held a second time while it is packed. Empty paragraphs before its first text add
    // nothing to it.
    std::size_t from = 0;
    std::size_t to = 0;
    bool empty = true;
    std::size_t currentLength = 0; // in characters
    const auto close = [&] {
        result.push_back(PageText{static_cast<int>(result.size()) + 1,
                                  std::string(UnicodeText::trimmed(text.substr(from, to - from)))});
        empty = true;
        currentLength = 0;
    };
    std::size_t at = 0;
    while (true) {
        const std::size_t found = text.find("\n\n", at);
        const std::size_t end = found == std::string_view::npos ? text.size() : found;
        const std::size_t length = UnicodeText::graphemeCount(text.substr(at, end - at));
        if (!empty && currentLength + length > static_cast<std::size_t>(target)) close();
        if (!empty) {
            // A section ending in CR joins the separator's first LF into one character.
            currentLength += (text[to - 1] == '\r') ? 1 : 2;
            to = end;
        } else if (end > at) {
            from = at;
            to = end;
            empty = false;
        }
        currentLength += length;
        if (found == std::string_view::npos) break;
        at = found + 2;
    }
    if (!empty) {
        const std::string_view rest = UnicodeText::trimmed(text.substr(from, to - from));
        if (!rest.empty())
            result.push_back(PageText{static_cast<int>(result.size()) + 1, std::string(rest)});
    }
    return result;
}

} // namespace Ingest
} // namespace haldimere

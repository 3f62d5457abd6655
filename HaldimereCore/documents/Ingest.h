// Reads one user-chosen file (PDF, Word, RTF, plain text or Markdown) into page text that the
// matter store can keep: name, fingerprint, kind and numbered pages or sections.
#pragma once

#include "HaldimereCore/documents/DocumentErrors.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere {

// One page (PDF) or section (other kinds) of a document's text; numbers start at 1.
struct PageText {
    int page = 0;
    std::string text;

    bool operator==(const PageText&) const = default;
};

// A file read into text.
struct IngestedDocument {
    enum class Kind { pdf, docx, rtf, text };

    std::string name;   // last component of the path, extension included
    std::string sha256; // of the file's bytes, lowercase hexadecimal
    Kind kind = Kind::text;
    std::vector<PageText> pages;       // pages or sections with text, ascending
    std::vector<int> pagesWithoutText; // PDF pages whose text was empty

    // "p. 3" for PDF pages, "§3" for the sections of every other kind.
    std::string locator(int page) const;

    bool operator==(const IngestedDocument&) const = default;
};

// The raw text a kind is stored by ("pdf", "docx", "rtf", "text"), and back.
std::string_view rawValue(IngestedDocument::Kind kind);
std::optional<IngestedDocument::Kind> kindFromRawValue(std::string_view raw);

// How a page of a document of that kind is named to the user: "p. 3" for a PDF page, "§3" for
// a section of every other kind.
std::string pageLocator(IngestedDocument::Kind kind, std::int64_t page);

namespace Ingest {

// The lower-case extensions that can be read: pdf, docx, rtf, txt, md, markdown.
const std::set<std::string>& supportedExtensions();

// The largest text, Markdown or RTF file that is read. Their text is held several times over
// while it is sectioned, chunked and stored, so a larger one is refused as unreadable.
inline constexpr std::size_t maximumTextFileBytes = std::size_t{64} << 20;

// The largest PDF or Word file that is read. They are read from the file as their readers need
// it, never held whole, and fingerprinted block by block; the bound keeps the time a hostile file
// (gigabytes of nothing) can take short, and such a file is refused before it is read.
inline constexpr std::size_t maximumDocumentFileBytes = std::size_t{1} << 30;

// Reads the whole file; a symbolic link is refused, and a named pipe or device is not waited on.
// Throws IngestError for every fault of the file: unsupported (by extension, before opening),
// unreadable (cannot be read, is damaged, too large or more than memory allows), noTextLayer (a PDF
// none of whose pages has text). The text read holds no NUL characters.
IngestedDocument read(const std::filesystem::path& file);

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256(std::string_view bytes);

// Packs the paragraphs of `text` (split at "\n\n") into numbered sections of about `target`
// characters; a paragraph is never split.
std::vector<PageText> sections(std::string_view text, int target);

} // namespace Ingest
} // namespace haldimere

// Reads the plain text of a Word (.docx) document: word/document.xml is taken out of the zip
// archive with libzip (bounded in size, so a zip bomb is refused) and walked with pugixml. A file
// is read through its descriptor, so only the archive's directory and that one part are held.
#include "HaldimereCore/documents/DocxReader.h"

#include <fcntl.h>
#include <pugixml.hpp>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace haldimere::DocxReader {
namespace {

constexpr std::string_view wordNamespace =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view compatibilityNamespace =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// word/document.xml of the archive read from `source`, which is given over to the archive.
std::string documentPart(zip_source_t* source) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source); // still ours when the open failed
        throw Error("not a zip archive");
    }
    const zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", ZIP_FL_NOCASE);
    if (index < 0) throw Error("no word/document.xml");
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &info) == 0 &&
        (info.valid & ZIP_STAT_SIZE) && info.size > maximumDocumentBytes) {
        throw Error("word/document.xml is too large");
    }
    std::unique_ptr<zip_file_t, EntryCloser> entry(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) throw Error("cannot open word/document.xml");
    // The size in the directory may lie; the bound holds for what is actually inflated.
    std::string xml;
    char block[1 << 16];
    while (true) {
        const zip_int64_t got = zip_fread(entry.get(), block, sizeof block);
        if (got < 0) throw Error("damaged word/document.xml");
        if (got == 0) break;
        if (xml.size() + static_cast<std::size_t>(got) > maximumDocumentBytes)
            throw Error("word/document.xml is too large");
        xml.append(block, static_cast<std::size_t>(got));
    }
    return xml;
}

// The prefix a namespace is bound to on the root element, or `fallback` when it is not declared.
std::string prefixOf(const pugi::xml_node& root, std::string_view uri, const char* fallback) {
    for (const pugi::xml_attribute& attribute : root.attributes()) {
        const std::string_view name = attribute.name();
        if (name.starts_with("xmlns:") && uri == attribute.value())
            return std::string(name.substr(6));
    }
    return fallback;
}

class TextCollector {
  public:
    explicit TextCollector(const pugi::xml_node& root)
        : paragraph_(prefixOf(root, wordNamespace, "w") + ":p"),
          run_(prefixOf(root, wordNamespace, "w") + ":r"),
          text_(prefixOf(root, wordNamespace, "w") + ":t"),
          tab_(prefixOf(root, wordNamespace, "w") + ":tab"),
          lineBreak_(prefixOf(root, wordNamespace, "w") + ":br"),
          carriageReturn_(prefixOf(root, wordNamespace, "w") + ":cr"),
          fallback_(prefixOf(root, compatibilityNamespace, "mc") + ":Fallback") {}

    // Walks the tree without recursion, so deep nesting cannot exhaust the stack.
    std::string collect(const pugi::xml_node& root) {
        std::string out;
        pugi::xml_node node = root.first_child();
        while (node && node != root) {
            bool descend = node.type() == pugi::node_element;
            if (descend) {
                const std::string_view name = node.name();
                const bool inRun = run_ == node.parent().name();
                if (name == fallback_) {
                    descend = false; // the alternative content already gave this text
                } else if (inRun && name == text_) {
                    out += node.text().get();
                    descend = false;
                } else if (inRun && name == tab_) {
                    out += '\t';
                } else if (inRun && (name == lineBreak_ || name == carriageReturn_)) {
                    out += '\n';
                }
            }
            if (descend && node.first_child()) {
                node = node.first_child();
                continue;
            }
            // Leave this node and every ancestor that has no next sibling.
            while (node && node != root) {
                // A blank line after every paragraph, as the section packing expects.
                if (node.type() == pugi::node_element && paragraph_ == node.name()) out += "\n\n";
                if (node.next_sibling()) {
                    node = node.next_sibling();
                    break;
                }
                node = node.parent();
            }
        }
        // Paragraphs are separated, not ended: the last one has no blank line after it.
        if (out.ends_with("\n\n")) out.resize(out.size() - 2);
        return out;
    }

  private:
    std::string paragraph_, run_, text_, tab_, lineBreak_, carriageReturn_, fallback_;
};

std::string textOfPart(std::string xml) {
    const std::size_t markup = static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '<')) +
                               static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '='));
    if (markup > maximumMarkupItems) throw Error("word/document.xml holds too many elements");
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer_inplace(
        xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed) throw Error("word/document.xml is not XML");
    const pugi::xml_node root = document.document_element();
    if (!root) throw Error("word/document.xml is empty");
    return TextCollector(root).collect(root);
}

} // namespace

std::string plainText(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_error_fini(&error);
    if (!source) throw Error("cannot read the archive");
    return textOfPart(documentPart(source));
}

std::string plainText(const ReadOnlyFile& file) {
    // The archive reads through a stream of its own, on a copy of the descriptor that it closes.
    const int copy = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw Error("cannot read the archive");
    FILE* stream = ::fdopen(copy, "rb");
    if (!stream) {
        ::close(copy);
        throw Error("cannot read the archive");
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error); // -1: to its end
    zip_error_fini(&error);
    if (!source) {
        std::fclose(stream);
        throw Error("cannot read the archive");
    }
    return textOfPart(documentPart(source));
}

} // namespace haldimere::DocxReader

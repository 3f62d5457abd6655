// Scratch folders and the letter-count embedder used by the storage tests.
#include "StoreTestSupport.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace haldimere::storetest {

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "haldimere-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder");
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::vector<float>> LetterCountEmbedder::embed(const std::string& text) const {
    if (text.find("[no vector]") != std::string::npos) return std::nullopt;
    if (text.find("[empty vector]") != std::string::npos) return std::vector<float>{};
    std::vector<float> counts(dimensions, 0.0f);
    for (const char c : text) {
        if (c >= 'a' && c <= 'z') counts[c - 'a'] += 1;
        if (c >= 'A' && c <= 'Z') counts[c - 'A'] += 1;
    }
    return counts;
}

IngestedDocument makeDocument(const std::string& name, std::vector<PageText> pages,
                              IngestedDocument::Kind kind, std::vector<int> pagesWithoutText) {
    std::string content = name;
    for (const PageText& page : pages) content += "\n" + std::to_string(page.page) + page.text;
    IngestedDocument document;
    document.name = name;
    document.sha256 = Ingest::sha256(content);
    document.kind = kind;
    document.pages = std::move(pages);
    document.pagesWithoutText = std::move(pagesWithoutText);
    return document;
}

std::string proseOfLength(std::size_t length, const std::string& word) {
    std::string text;
    while (text.size() < length) text += word + " ipsum dolor sit amet. ";
    text.resize(length);
    return text;
}

}  // namespace haldimere::storetest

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

}  // namespace haldimere::storetest

// Creating the embedder (find the folder, load it, work out its revision) and embedding under
// the lock: one call at a time reaches the model, whichever thread it comes from.
#include "HaldimereBridge/SentenceEmbedder.h"

#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace haldimere {
namespace {

// Language codes as the platform gives them ("en", "pt-BR", "zh_Hant"): nothing that could
// leave the Embeddings folder.
bool plainLanguageCode(const std::string& code) {
    if (code.empty() || code.size() > 35) return false;
    if (!std::isalpha(static_cast<unsigned char>(code.front()))) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

} // namespace

std::uint64_t modelRevision(const std::filesystem::path& folder) {
    const auto fingerprint = [](const std::filesystem::path& path) {
        return ModelCatalog::check(path, {}, [](double) {}).folderSha256;
    };
    std::string manifest = ". " + fingerprint(folder) + "\n";
    std::vector<std::string> subFolders;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".") && entry.is_directory()) subFolders.push_back(name);
    }
    std::sort(subFolders.begin(), subFolders.end());
    for (const std::string& name : subFolders)
        manifest += name + " " + fingerprint(folder / name) + "\n";
    return std::stoull(Ingest::sha256(manifest).substr(0, 12), nullptr, 16);
}

std::shared_ptr<SentenceEmbedder> SentenceEmbedder::create(const std::string& language) {
    if (!plainLanguageCode(language)) return nullptr;
    const auto root = SharedModels::root();
    if (!root) return nullptr;
    const std::filesystem::path folder = *root / "Embeddings" / language;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return nullptr;
    return open(folder, language);
}

std::shared_ptr<SentenceEmbedder> SentenceEmbedder::open(const std::filesystem::path& folder,
                                                         const std::string& language) {
    try {
        auto encoder = runtime::SentenceEncoder::load(folder);
        const std::string id =
            "nl-sentence-" + language + "-r" + std::to_string(modelRevision(folder));
        return std::shared_ptr<SentenceEmbedder>(new SentenceEmbedder(std::move(encoder), id));
    } catch (const std::exception&) {
        // A folder that does not load is no embedder; the library goes on without one.
        return nullptr;
    }
}

std::optional<std::vector<float>> SentenceEmbedder::embed(const std::string& text) const {
    const std::vector<std::size_t> boundaries = UnicodeText::graphemeBoundaries(text);
    const std::string_view kept = std::string_view(text).substr(
        0, boundaries.size() > maxCharacters ? boundaries[maxCharacters] : text.size());
    std::optional<std::vector<double>> vector;
    try {
        const std::lock_guard guard(lock_);
        vector = encoder_->embed(std::string(kept));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!vector) return std::nullopt;
    return std::vector<float>(vector->begin(), vector->end());
}

} // namespace haldimere

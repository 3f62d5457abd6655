// Writes the tiny models once per build tree by running the torch reference script.
#include "TinyModels.h"

#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace haldimere::runtime::testing {

std::filesystem::path tinyModels() {
    static const std::filesystem::path root = [] {
        std::filesystem::path folder = std::filesystem::path(HALDIMERE_BINARY_DIR) / "tiny-models";
        std::filesystem::path script = std::filesystem::path(HALDIMERE_SOURCE_DIR) / "tests" /
                                       "ModelRuntime" / "reference" / "make_tiny_models.py";
        std::filesystem::create_directories(folder);
        int lock = ::open((folder / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + folder.string());
        std::filesystem::path stamp = folder / ".complete";
        std::error_code error;
        bool current =
            std::filesystem::exists(stamp, error) &&
            std::filesystem::last_write_time(stamp) >= std::filesystem::last_write_time(script);
        int status = 0;
        if (!current) {
            // Debian's python3 carries torch; an interpreter earlier on PATH may not.
            std::string command =
                "/usr/bin/python3 '" + script.string() + "' '" + folder.string() + "'";
            status = std::system(command.c_str());
            if (status == 0)
                std::ofstream(stamp) << "written by " << script.filename().string() << "\n";
        }
        ::flock(lock, LOCK_UN);
        ::close(lock);
        if (status != 0)
            throw std::runtime_error("the reference script failed: " + script.string());
        return folder;
    }();
    return root;
}

std::vector<std::string> tinyModelNames() {
    std::vector<std::string> names;
    for (const char* family : {"llama", "mistral", "qwen2", "qwen3"}) {
        for (const char* form : {"f32", "bf16", "q4", "q8"})
            names.push_back(std::string(family) + "-" + form);
    }
    return names;
}

nlohmann::json readReference(const std::filesystem::path& modelFolder) {
    std::ifstream stream(modelFolder / "reference.json");
    return nlohmann::json::parse(stream);
}

std::vector<int> IdOnlyTokenizer::encode(const std::string&, bool) const {
    return {};
}
std::string IdOnlyTokenizer::decode(const std::vector<int>&, bool) const {
    return {};
}
std::optional<int> IdOnlyTokenizer::convertTokenToId(const std::string&) const {
    return std::nullopt;
}
std::optional<std::string> IdOnlyTokenizer::convertIdToToken(int) const {
    return std::nullopt;
}
std::optional<std::string> IdOnlyTokenizer::bosToken() const {
    return std::nullopt;
}
std::optional<std::string> IdOnlyTokenizer::eosToken() const {
    return std::nullopt;
}
std::optional<std::string> IdOnlyTokenizer::unknownToken() const {
    return std::nullopt;
}
std::vector<int> IdOnlyTokenizer::applyChatTemplate(const nlohmann::ordered_json&,
                                                    const nlohmann::ordered_json&,
                                                    const nlohmann::ordered_json&) const {
    throw NoChatTemplateError();
}

std::unique_ptr<ModelTokenizer> IdOnlyTokenizerLoader::load(const std::filesystem::path&) const {
    return std::make_unique<IdOnlyTokenizer>();
}

} // namespace haldimere::runtime::testing

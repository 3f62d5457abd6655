// Writes the tiny models and encoders once per build tree by running the torch reference
// scripts.
#include "TinyModels.h"

#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace haldimere::runtime::testing {

namespace {

// The scripts are read from the source tree, while the folders they write live in the build tree.
const std::filesystem::path referenceScripts =
    std::filesystem::path(HALDIMERE_SOURCE_DIR) / "tests" / "ModelRuntime" / "reference";

// The folder `name` of the build tree, written by the reference script unless it is newer than
// the script and the files the script reads. Test processes run in parallel: a file lock lets
// one of them write while the others wait.
std::filesystem::path writtenByScript(const std::string& name, const std::string& scriptName,
                                      const std::vector<std::filesystem::path>& inputs) {
    std::filesystem::path folder = std::filesystem::path(HALDIMERE_BINARY_DIR) / name;
    std::filesystem::path script = referenceScripts / scriptName;
    std::filesystem::create_directories(folder);
    // O_CREAT lets the first process create the lock file; LOCK_EX blocks until no other process
    // holds it, so only one process at a time checks the stamp and runs the script.
    int lock = ::open((folder / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + folder.string());
    // The stamp is written only after the script succeeds, so a failed or interrupted run leaves
    // no stamp and the next run writes the folder again.
    std::filesystem::path stamp = folder / ".complete";
    std::error_code error;
    // The folder counts as current when the stamp exists and is no older than the script and each
    // input; with an empty input list only the script is compared.
    bool current =
        std::filesystem::exists(stamp, error) &&
        std::filesystem::last_write_time(stamp) >= std::filesystem::last_write_time(script);
    for (const auto& input : inputs)
        current = current && std::filesystem::last_write_time(stamp) >=
                                 std::filesystem::last_write_time(input);
    // Stays 0 when the folder is current, so no error is raised in that case.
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
    // This throws only after the lock has been released, so a failed script does not leave the
    // other processes blocked.
    if (status != 0) throw std::runtime_error("the reference script failed: " + script.string());
    return folder;
}

} // namespace

// The function-local static runs the script at most once per process, on the first call; if that
// call throws, the next call tries again.
std::filesystem::path tinyModels() {
    static const std::filesystem::path root =
        writtenByScript("tiny-models", "make_tiny_models.py", {});
    return root;
}

// The wordpiece tokenizer.json is listed as an input, so changing it makes the encoders be written
// again.
std::filesystem::path tinyEncoders() {
    static const std::filesystem::path root =
        writtenByScript("tiny-encoders", "make_tiny_encoders.py",
                        {std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "tokenizer" /
                         "wordpiece" / "tokenizer.json"});
    return root;
}

std::vector<std::string> tinyEncoderNames() {
    return {"bert-f32-mean-norm", "bert-bf16-cls", "bert-f32-cls-norm", "bert-bf16-mean",
            "bert-f16-mean-norm"};
}

// Four families in four forms give 16 names, family first: "llama-f32", "llama-bf16", …
// "qwen3-q8".
std::vector<std::string> tinyModelNames() {
    std::vector<std::string> names;
    for (const char* family : {"llama", "mistral", "qwen2", "qwen3"}) {
        for (const char* form : {"f32", "bf16", "q4", "q8"})
            names.push_back(std::string(family) + "-" + form);
    }
    return names;
}

// Parses the reference.json that the script wrote into a model folder.
nlohmann::json readReference(const std::filesystem::path& modelFolder) {
    std::ifstream stream(modelFolder / "reference.json");
    return nlohmann::json::parse(stream);
}

// Each text method returns an empty result or nullopt, so callers have to work with token ids
// directly.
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
    // Always throws, so code that needs a chat template fails with the same error it gets for a
    // model that has none.
    throw NoChatTemplateError();
}

// The folder is ignored and each call returns a new IdOnlyTokenizer.
std::unique_ptr<ModelTokenizer> IdOnlyTokenizerLoader::load(const std::filesystem::path&) const {
    return std::make_unique<IdOnlyTokenizer>();
}

} // namespace haldimere::runtime::testing

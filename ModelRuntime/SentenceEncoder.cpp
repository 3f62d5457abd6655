// Loading a sentence-embedding folder and pooling the encoder's states into one vector. Pooling
// and normalisation run in double: the vector leaves here in 64 bits and its user converts it.
#include "ModelRuntime/SentenceEncoder.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace haldimere::runtime {
namespace {

using nlohmann::json;

// True only when the key is present and holds the JSON boolean true; a missing key, the string
// "true" or the number 1 all read as false.
bool flag(const json& config, const char* key) {
    const auto found = config.find(key);
    return found != config.end() && found->is_boolean() && found->get<bool>();
}

// The pooling that 1_Pooling/config.json (or the folder modules.json names) asks for.
SentenceEncoder::Pooling readPooling(const std::filesystem::path& file) {
    std::error_code error;
    // A pooling file that is absent, or whose existence cannot be checked, gives mean pooling, the
    // same default the load uses when modules.json is absent.
    if (!std::filesystem::exists(file, error)) return SentenceEncoder::Pooling::mean;
    const json config = readJsonFile(file);
    if (!config.is_object()) throw LoadError("The model's pooling configuration is damaged.");
    const bool mean = flag(config, "pooling_mode_mean_tokens");
    const bool first = flag(config, "pooling_mode_cls_token");
    // Any of these modes set to true fails the load, even when mean or first-token pooling is set
    // as well.
    for (const char* other : {"pooling_mode_max_tokens", "pooling_mode_mean_sqrt_len_tokens",
                              "pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"}) {
        if (flag(config, other))
            throw LoadError("The model pools its tokens in a way this app does not run.");
    }
    // Both true or both false fails: a file that sets neither key, for example, has mean == first
    // == false.
    if (mean == first)
        throw LoadError("The model's pooling configuration must choose exactly one of mean and "
                        "first-token pooling.");
    return mean ? SentenceEncoder::Pooling::mean : SentenceEncoder::Pooling::firstToken;
}

} // namespace

// weights_ is declared before encoder_, so it is built first; BertEncoder::load then reads the
// member, not the parameter, which has already been moved from.
SentenceEncoder::SentenceEncoder(WeightFiles weights, const EncoderConfig& config,
                                 std::unique_ptr<Tokenizer> tokenizer)
    : weights_(std::move(weights)), encoder_(BertEncoder::load(config, weights_)),
      tokenizer_(std::move(tokenizer)) {}

std::unique_ptr<SentenceEncoder> SentenceEncoder::load(const std::filesystem::path& folder) {
    const EncoderConfig config = EncoderConfig::load(folder);
    WeightFiles weights = WeightFiles::open(folder);
    auto tokenizer = Tokenizer::load(folder, Tokenizer::ConfigFile::optional);
    // The constructor is private, so the object is built with new here rather than through
    // std::make_unique.
    std::unique_ptr<SentenceEncoder> model(
        new SentenceEncoder(std::move(weights), config, std::move(tokenizer)));

    // modules.json lists the steps after the encoder; without it, mean pooling alone.
    std::filesystem::path pooling = folder / "1_Pooling" / "config.json";
    std::error_code error;
    if (std::filesystem::exists(folder / "modules.json", error)) {
        const json modules = readJsonFile(folder / "modules.json");
        if (!modules.is_array()) throw LoadError("The model's modules.json is not a list.");
        for (const json& module : modules) {
            // An entry that is not an object, or has no type, gives the type "", which reaches the
            // last branch and fails the load.
            const std::string type = module.is_object() ? module.value("type", "") : "";
            const std::string path = module.is_object() ? module.value("path", "") : "";
            // Transformer entries need nothing more; the encoder built in the constructor is that
            // step.
            if (type.ends_with(".Transformer")) continue;
            if (type.ends_with(".Pooling")) {
                // A relative path inside the folder only.
                const std::filesystem::path relative(path);
                // Rejects absolute paths and any ".." component: "1_Pooling" reads
                // folder/1_Pooling/config.json, while "../x" fails. An entry with no path reads
                // folder/config.json.
                if (relative.is_absolute() ||
                    std::find(relative.begin(), relative.end(), "..") != relative.end())
                    throw LoadError("The model's modules.json names a folder outside the model.");
                // When several Pooling entries appear, the last one's path wins, because the file
                // is read only after the loop.
                pooling = folder / relative / "config.json";
            } else if (type.ends_with(".Normalize")) {
                // Normalisation always runs after pooling in embedIds, wherever the Normalize
                // entry sits in the list.
                model->normalization_ = Normalization::unitLength;
            } else {
                throw LoadError("The model has a step this app does not run: " + type + ".");
            }
        }
    }
    model->pooling_ = readPooling(pooling);
    // Encoding the empty text with no length limit yields only the ids the post-processor adds;
    // with two special tokens around every text, for example, this is 2. embed compares against
    // this count.
    model->specialTokenCount_ = model->tokenizer_->encodeTruncated("", SIZE_MAX).size();

    // The encoder's positions serve as the limit unless sentence_bert_config.json sets a smaller
    // one.
    model->maxLength_ = config.maxPositions;
    if (std::filesystem::exists(folder / "sentence_bert_config.json", error)) {
        const json settings = readJsonFile(folder / "sentence_bert_config.json");
        const auto length = settings.is_object() ? settings.find("max_seq_length") : settings.end();
        // A settings file that is not an object, or a max_seq_length that is missing or null,
        // keeps the default.
        if (settings.is_object() && length != settings.end() && !length->is_null()) {
            if (!length->is_number_integer() || length->get<int64_t>() < 2)
                throw LoadError("The model's sentence_bert_config.json has an invalid "
                                "max_seq_length.");
            // The minimum is taken in 64 bits before the cast, so a huge value cannot overflow
            // int: 512 with 256 positions gives 256.
            model->maxLength_ =
                static_cast<int>(std::min<int64_t>(length->get<int64_t>(), config.maxPositions));
        }
    }
    return model;
}

std::vector<int> SentenceEncoder::tokenize(const std::string& text) const {
    // The limit counts the special tokens too, so a text's own tokens fill at most maxLength_
    // minus specialTokenCount_ positions.
    return tokenizer_->encodeTruncated(text, static_cast<size_t>(maxLength_));
}

std::optional<std::vector<double>> SentenceEncoder::embed(const std::string& text) const {
    const std::vector<int> ids = tokenize(text);
    // A text that adds no ids of its own gives none: the empty text yields only the special ids,
    // e.g. 2 ≤ 2.
    if (ids.size() <= specialTokenCount_) return std::nullopt;
    return embedIds(ids);
}

std::vector<double> SentenceEncoder::embedIds(const std::vector<int>& ids) const {
    const int64_t count = static_cast<int64_t>(ids.size());
    const int64_t width = dimension();
    std::vector<double> vector(static_cast<size_t>(width), 0.0);
    // No ids give a zero vector without running the encoder, which also avoids dividing by zero
    // below.
    if (count == 0) return vector;
    // One row of width floats per id, row-major, so row r starts at r * width.
    std::vector<float> hidden(static_cast<size_t>(count * width));
    encoder_.forward(ids.data(), count, hidden.data());

    // Mean pooling sums every row and divides by the count; first-token pooling reads row 0 only,
    // and dividing by 1 leaves it unchanged. A column holding 1, 2, 3 over three rows gives 2
    // under mean and 1 under first-token pooling.
    const int64_t rows = pooling_ == Pooling::mean ? count : 1;
    for (int64_t row = 0; row < rows; ++row)
        for (int64_t i = 0; i < width; ++i)
            vector[i] += hidden[row * width + i];
    for (double& value : vector)
        value /= static_cast<double>(rows);
    // Divides by the Euclidean length: (3, 4) has length 5 and becomes (0.6, 0.8).
    if (normalization_ == Normalization::unitLength) {
        double squares = 0;
        for (const double value : vector)
            squares += value * value;
        // As the sentence-transformers step does: a zero vector stays zero.
        const double length = std::max(std::sqrt(squares), 1e-12);
        for (double& value : vector)
            value /= length;
    }
    return vector;
}

} // namespace haldimere::runtime

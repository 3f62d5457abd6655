// The encoder's forward pass, every step of it a kernel: products, attention without a mask,
// layer norms, GELU and residual sums, all in float over all the input's tokens at once.
#include "ModelRuntime/model/BertEncoder.h"

#include "ModelRuntime/kernels/EncoderKernels.h"
#include "ModelRuntime/model/WeightLoader.h"

#include <cmath>
#include <initializer_list>
#include <numeric>
#include <stdexcept>
#include <string>

namespace haldimere::runtime {
namespace {

struct LinearOutput {
    const Linear* layer;
    float* y;
};

// y[n][outputs] = x[n][inputs] . W^T + bias for each layer; layers of one input (q, k and v) go
// to the pool as one product run. The input stays in float, as the rest of the pass.
void apply(std::initializer_list<LinearOutput> layers, const float* x, int64_t n) {
    std::vector<kernels::Product> products;
    for (const LinearOutput& output : layers)
        products.push_back({&output.layer->weight, output.y});
    kernels::matmul(products, x, n, kernels::PrefillInput::floats);
    for (const LinearOutput& output : layers) {
        const Linear& layer = *output.layer;
        if (!layer.bias.empty())
            kernels::addBias(output.y, layer.bias.data(), n, layer.weight.rows());
    }
}

} // namespace

BertEncoder BertEncoder::load(const EncoderConfig& config, const WeightFiles& files) {
    // The loader's quantisation lookups are never reached: an encoder's layers are plain floats,
    // and a `.scales` tensor without a quantization entry fails the load with a sentence.
    const ModelConfig plain;
    WeightLoader weights(files, plain);
    const std::string prefix =
        files.contains("bert.embeddings.word_embeddings.weight") ? "bert." : "";
    const int64_t hidden = config.hiddenSize;
    const int64_t inner = config.intermediateSize;
    auto norm = [&](const std::string& module) {
        return Norm{weights.vector(module + ".weight", hidden),
                    weights.vector(module + ".bias", hidden)};
    };

    BertEncoder encoder(config);
    const std::string embeddings = prefix + "embeddings.";
    encoder.wordEmbeddings_ =
        weights.matrix(embeddings + "word_embeddings", config.vocabSize, hidden);
    encoder.positionEmbeddings_ =
        weights.matrix(embeddings + "position_embeddings", config.maxPositions, hidden);
    kernels::PackedMatrix types =
        weights.matrix(embeddings + "token_type_embeddings", config.typeVocabSize, hidden);
    encoder.tokenType_.resize(static_cast<size_t>(hidden));
    types.row(0, encoder.tokenType_.data());
    encoder.embeddingNorm_ = norm(embeddings + "LayerNorm");

    for (int index = 0; index < config.layerCount; ++index) {
        const std::string layer = prefix + "encoder.layer." + std::to_string(index) + ".";
        const std::string attention = layer + "attention.";
        encoder.layers_.push_back(Layer{
            weights.linear(attention + "self.query", hidden, hidden, true),
            weights.linear(attention + "self.key", hidden, hidden, true),
            weights.linear(attention + "self.value", hidden, hidden, true),
            weights.linear(attention + "output.dense", hidden, hidden, true),
            norm(attention + "output.LayerNorm"),
            weights.linear(layer + "intermediate.dense", inner, hidden, true),
            weights.linear(layer + "output.dense", hidden, inner, true),
            norm(layer + "output.LayerNorm"),
        });
    }
    return encoder;
}

void BertEncoder::forward(const int* tokens, int64_t count, float* hidden) const {
    if (count <= 0) return;
    if (count > config_.maxPositions)
        throw std::out_of_range("The input has " + std::to_string(count) +
                                " tokens, more than the model's " +
                                std::to_string(config_.maxPositions) + " positions.");
    for (int64_t i = 0; i < count; ++i) {
        if (tokens[i] < 0 || tokens[i] >= config_.vocabSize)
            throw std::out_of_range("The token id " + std::to_string(tokens[i]) +
                                    " is outside the model's vocabulary.");
    }
    const int64_t width = config_.hiddenSize;
    const int64_t inner = config_.intermediateSize;
    const double eps = config_.layerNormEps;
    const float scale = 1.0f / std::sqrt(static_cast<float>(config_.headDim));

    // hidden is x throughout. The steps' outputs live in a workspace that the thread keeps
    // between calls: every step writes its output in full before it is read, and fresh memory
    // for each text cost page faults and zeroing on every call.
    thread_local std::vector<float> workspace;
    workspace.resize(static_cast<size_t>(count * (6 * width + inner)));
    float* positions = workspace.data();
    float* query = positions + count * width;
    float* key = query + count * width;
    float* value = key + count * width;
    float* attended = value + count * width;
    float* projected = attended + count * width;
    float* intermediate = projected + count * width;
    float* x = hidden;

    wordEmbeddings_.rows(tokens, count, x);
    std::vector<int> positionIds(static_cast<size_t>(count));
    std::iota(positionIds.begin(), positionIds.end(), 0);
    positionEmbeddings_.rows(positionIds.data(), count, positions);
    kernels::addInto(x, positions, count * width);
    kernels::addBias(x, tokenType_.data(), count, width);
    kernels::layerNorm(x, embeddingNorm_.weight.data(), embeddingNorm_.bias.data(), count, width,
                       eps, x);

    for (const Layer& layer : layers_) {
        apply({{&layer.query, query}, {&layer.key, key}, {&layer.value, value}}, x, count);
        kernels::bidirectionalAttention(query, key, value, count, config_.headCount,
                                        config_.headDim, scale, attended);
        apply({{&layer.attentionOutput, projected}}, attended, count);
        kernels::addInto(x, projected, count * width);
        kernels::layerNorm(x, layer.attentionNorm.weight.data(), layer.attentionNorm.bias.data(),
                           count, width, eps, x);

        apply({{&layer.intermediate, intermediate}}, x, count);
        kernels::gelu(intermediate, count * inner);
        apply({{&layer.output, projected}}, intermediate, count);
        kernels::addInto(x, projected, count * width);
        kernels::layerNorm(x, layer.outputNorm.weight.data(), layer.outputNorm.bias.data(), count,
                           width, eps, x);
    }
}

} // namespace haldimere::runtime

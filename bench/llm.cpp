// Speed of the model runtime on this machine, printed as figures: the machine's limits (memory
// read bandwidth, FMA peak) and, against them, shape-true random models (Qwen2.5-0.5B 4-bit, BF16
// and 8-bit, Llama-3.2-1B 4-bit and BF16, Qwen2.5-1.5B 4-bit) written to a temporary folder and
// run through the runtime's public interface, for 1, 2 and all threads: load time, prefill of a
// 2,000-token prompt (the faster of two) and its time to first token, decode after it (its
// efficiency against the read bandwidth measured between its tokens), resident memory. With
// --kernels, the kernels alone at the same shapes; --path NAME forces a kernel path (generic,
// avx2, avx2-vnni, avx512); --bf16-pairs on|off overrides the start-up choice of BF16 pair
// products; --amx on|off whether prefill products run on the tile units where the CPU has them
// (on by default); --only TEXT runs just the models whose label (e.g. "Qwen2.5-0.5B 4-bit")
// contains TEXT.
#include "ModelRuntime/LanguageModel.h"
#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/Kernels.h"
#include "ModelRuntime/kernels/ThreadPool.h"
#include "bench/support/FmaPeak.h"
#include "bench/support/NoTokenizer.h"
#include "bench/support/Safetensors.h"
#include "bench/support/Statistics.h"

// GCC 12 reports the intrinsics' deliberately undefined operands as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

using namespace haldimere::runtime::kernels;
using namespace haldimere::bench;

namespace {

// ---- the machine's limits ----

__attribute__((target("avx2"))) uint64_t readAvx2(const uint8_t* data, size_t bytes) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (size_t i = 0; i + 128 <= bytes; i += 128) {
        acc0 =
            _mm256_add_epi64(acc0, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i)));
        acc1 = _mm256_add_epi64(acc1,
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
        acc2 = _mm256_add_epi64(acc2,
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 64)));
        acc3 = _mm256_add_epi64(acc3,
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 96)));
    }
    const __m256i sum =
        _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// A buffer far larger than the caches, read by nth threads, each its share. Made once, before
// any model is loaded, so that the models' resident memory does not count it.
class ReadProbe {
  public:
    ReadProbe()
        : buffer_(static_cast<uint8_t*>(std::aligned_alloc(hugePage, bufferBytes)), std::free) {
        // Large pages, as the runtime asks for its own weights.
        ::madvise(buffer_.get(), bufferBytes, MADV_HUGEPAGE);
        std::memset(buffer_.get(), 1, bufferBytes);
    }

    // The machine's read bandwidth (bytes/s): the fastest read of the whole buffer in the given
    // seconds, long enough to catch a moment when nothing else on the machine reads memory.
    double bestBandwidth(int nth, double seconds) {
        return bufferBytes / timePerCall(
                                 [&] {
                                     ThreadPool::shared().run(nth, [&](int ith, int threads) {
                                         const size_t share = bufferBytes / threads / 128 * 128;
                                         sink_ += readAvx2(buffer_.get() + share * ith, share);
                                     });
                                 },
                                 seconds);
    }

  private:
    static constexpr size_t bufferBytes = size_t(1) << 30, hugePage = size_t(2) << 20;
    std::unique_ptr<uint8_t[], void (*)(void*)> buffer_;
    std::atomic<uint64_t> sink_{0};
};

// ---- random weights in the stored forms ----

uint64_t nextRandom(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Plausible BF16 or F16 values (magnitudes 2^-7 .. 1, random signs): random bits would include
// NaNs and subnormals, which no real model holds.
uint16_t randomHalf(uint64_t& state, DType type) {
    const uint64_t r = nextRandom(state);
    if (type == DType::bf16) {
        return static_cast<uint16_t>(((r & 1) << 15) | ((120 + (r >> 8) % 7) << 7) |
                                     ((r >> 16) & 0x7f));
    }
    return static_cast<uint16_t>(((r & 1) << 15) | ((8 + (r >> 8) % 7) << 10) |
                                 ((r >> 16) & 0x3ff));
}

struct Storage {
    std::vector<uint64_t> data, scales, biases;
    PackedMatrix matrix;
};

std::unique_ptr<Storage> randomWeight(int64_t rows, int64_t cols, int bits, uint64_t seed) {
    auto s = std::make_unique<Storage>();
    uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    WeightView view;
    view.rows = rows;
    view.cols = cols;
    if (bits == 0) {
        view.type = DType::bf16;
        s->data.resize((rows * cols * 2 + 7) / 8);
        auto* halves = reinterpret_cast<uint16_t*>(s->data.data());
        for (int64_t i = 0; i < rows * cols; ++i)
            halves[i] = randomHalf(state, DType::bf16);
    } else {
        view.bits = bits;
        view.groupSize = 64;
        view.scaleType = DType::bf16;
        s->data.resize(rows * cols * bits / 64);
        for (uint64_t& word : s->data)
            word = nextRandom(state);
        const int64_t groups = rows * cols / 64;
        s->scales.resize((groups * 2 + 7) / 8);
        s->biases.resize((groups * 2 + 7) / 8);
        auto* scales = reinterpret_cast<uint16_t*>(s->scales.data());
        auto* biases = reinterpret_cast<uint16_t*>(s->biases.data());
        for (int64_t g = 0; g < groups; ++g) {
            scales[g] = randomHalf(state, DType::bf16);
            biases[g] = randomHalf(state, DType::bf16);
        }
        view.scales = s->scales.data();
        view.biases = s->biases.data();
    }
    view.data = s->data.data();
    s->matrix = PackedMatrix::pack(view);
    return s;
}

struct Shape {
    const char* name;
    int64_t hidden, intermediate, layers, heads, kvHeads, headDim, vocab;
};

const Shape modelShapes[] = {
    {"Qwen2.5-0.5B", 896, 4864, 24, 14, 2, 64, 151936},
    {"Llama-3.2-1B", 2048, 8192, 16, 32, 8, 64, 128256},
    {"Qwen2.5-1.5B", 1536, 8960, 28, 12, 2, 128, 151936},
};

// The forms each shape is measured in (bits 0 is BF16): the two small shapes 4-bit and BF16, the
// smallest also 8-bit (its decode against the bandwidth), and the catalog's default for 8 GB,
// Qwen2.5-1.5B, 4-bit (its time to first token).
struct ModelRun {
    const Shape& shape;
    int bits;
};
const ModelRun modelRuns[] = {
    {modelShapes[0], 4}, {modelShapes[0], 0}, {modelShapes[0], 8},
    {modelShapes[1], 4}, {modelShapes[1], 0}, {modelShapes[2], 4},
};

std::string formName(int bits) {
    return bits ? std::to_string(bits) + "-bit g64" : "BF16";
}

// The linear layers of one model, each its own memory so that caches do not flatter decode.
struct Layers {
    std::vector<std::unique_ptr<Storage>> weights; // per layer: q k v o gate up down
    std::unique_ptr<Storage> embedding;            // tied: also the output layer
    size_t bytes = 0;
};

Layers makeLayers(const Shape& s, int bits) {
    Layers layers;
    uint64_t seed = 1;
    for (int64_t l = 0; l < s.layers; ++l) {
        const int64_t q = s.heads * s.headDim, kv = s.kvHeads * s.headDim;
        const int64_t shapes[7][2] = {{q, s.hidden},
                                      {kv, s.hidden},
                                      {kv, s.hidden},
                                      {s.hidden, q},
                                      {s.intermediate, s.hidden},
                                      {s.intermediate, s.hidden},
                                      {s.hidden, s.intermediate}};
        for (const auto& shape : shapes) {
            layers.weights.push_back(randomWeight(shape[0], shape[1], bits, seed++));
            layers.bytes += layers.weights.back()->matrix.bytes();
        }
    }
    layers.embedding = randomWeight(s.vocab, s.hidden, bits, seed++);
    layers.bytes += layers.embedding->matrix.bytes();
    return layers;
}

void runKernels(const Shape& shape, int bits, const std::vector<int>& threadCounts,
                const std::vector<double>& bandwidths, const std::vector<double>& peaks) {
    const double loadBegin = now();
    Layers layers = makeLayers(shape, bits);
    std::printf("\n%s %s: %.0f MB of weights (made in %.1f s)\n", shape.name,
                formName(bits).c_str(), layers.bytes / 1e6, now() - loadBegin);

    const int64_t context = 2000, capacity = 2048;
    const int64_t kvSize = shape.kvHeads * capacity * shape.headDim;
    std::vector<uint16_t> keys(kvSize * shape.layers), values(kvSize * shape.layers);
    uint64_t state = 5;
    for (auto& k : keys)
        k = randomHalf(state, DType::f16);
    for (auto& v : values)
        v = randomHalf(state, DType::f16);
    const size_t kvBytesPerToken =
        size_t(2) * shape.layers * shape.kvHeads * context * shape.headDim * 2;

    const int64_t prefill = 512;
    const int64_t maxWidth = std::max(shape.intermediate, shape.vocab);
    std::vector<float> x(prefill * shape.intermediate, 0.01f), y(prefill * maxWidth);
    std::vector<float> q(prefill * shape.heads * shape.headDim, 0.1f), out(q.size());
    const float scale = 1.0f / std::sqrt(float(shape.headDim));

    // One decode step: every layer's products, attention over the context, then the logits.
    auto decodeStep = [&] {
        for (int64_t l = 0; l < shape.layers; ++l) {
            for (int i = 0; i < 7; ++i)
                matmul(layers.weights[l * 7 + i]->matrix, x.data(), 1, y.data());
            attention(q.data(), keys.data() + l * kvSize, values.data() + l * kvSize, capacity,
                      context - 1, 1, shape.heads, shape.kvHeads, shape.headDim, scale, out.data());
        }
        matmul(layers.embedding->matrix, x.data(), 1, y.data());
    };
    // One 512-token prefill step at the end of a 2,000-token prompt, through the first
    // prefillLayers layers (the others cost the same); the logits of its last token only.
    constexpr int64_t prefillLayers = 2;
    auto prefillStep = [&] {
        for (int64_t l = 0; l < prefillLayers; ++l) {
            for (int i = 0; i < 7; ++i)
                matmul(layers.weights[l * 7 + i]->matrix, x.data(), prefill, y.data());
            attention(q.data(), keys.data() + l * kvSize, values.data() + l * kvSize, capacity,
                      context - prefill, prefill, shape.heads, shape.kvHeads, shape.headDim, scale,
                      out.data());
        }
        matmul(layers.embedding->matrix, x.data(), 1, y.data());
    };
    double layerParams = 0;
    for (const auto& w : layers.weights)
        layerParams += double(w->matrix.rows()) * w->matrix.cols();
    // Attention of 512 queries over keys start..start+511 (causal): two products of headDim.
    double attentionFlops = 0;
    for (int64_t i = 0; i < prefill; ++i) {
        attentionFlops += 4.0 * shape.heads * shape.headDim * (context - prefill + i + 1);
    }
    attentionFlops *= shape.layers;
    const double prefillFlops = 2 * layerParams * prefill + attentionFlops +
                                2.0 * layers.embedding->matrix.rows() * shape.hidden;

    std::printf("  %-8s %12s %12s %10s %12s %12s %10s\n", "threads", "decode tok/s", "GB/s", "eff",
                "prefill t/s", "GFLOP/s", "eff");
    for (size_t i = 0; i < threadCounts.size(); ++i) {
        ThreadPool::shared().setThreadCount(threadCounts[i]);
        const double decodeSeconds = timePerCall(decodeStep, 1.0);
        const double bytesPerToken = double(layers.bytes) + kvBytesPerToken;
        const double prefillSeconds = timePerCall(prefillStep, 1.0) * shape.layers / prefillLayers;
        const double gflops = prefillFlops / prefillSeconds / 1e9;
        std::printf("  %-8d %12.1f %12.1f %10.2f %12.1f %12.1f %10.2f\n", threadCounts[i],
                    1 / decodeSeconds, bytesPerToken / decodeSeconds / 1e9,
                    bytesPerToken / decodeSeconds / bandwidths[i], prefill / prefillSeconds, gflops,
                    gflops * 1e9 / peaks[i]);
    }
}

// ---- whole models through the runtime ----

struct TensorSpec {
    std::string name, dtype;
    std::vector<int64_t> shape;
    int64_t bytes;
    int kind; // 0 random words, 1 plausible bf16 values, 2 ones (norms) in bf16
};

// Writes a shape-true model folder (config.json and one safetensors file) with random weights;
// returns the bytes of the linear layers' weights (what one token reads).
size_t writeModel(const std::filesystem::path& folder, const Shape& shape, int bits, bool qwen) {
    std::filesystem::create_directories(folder);
    nlohmann::json config = {
        {"model_type", qwen ? "qwen2" : "llama"},
        {"hidden_size", shape.hidden},
        {"intermediate_size", shape.intermediate},
        {"num_hidden_layers", shape.layers},
        {"num_attention_heads", shape.heads},
        {"num_key_value_heads", shape.kvHeads},
        {"head_dim", shape.headDim},
        {"vocab_size", shape.vocab},
        {"rms_norm_eps", 1e-6},
        {"rope_theta", qwen ? 1000000.0 : 500000.0},
        {"max_position_embeddings", 32768},
        {"tie_word_embeddings", true},
        {"torch_dtype", "bfloat16"},
    };
    if (bits) config["quantization"] = {{"group_size", 64}, {"bits", bits}};
    std::ofstream(folder / "config.json") << config.dump(2);

    std::vector<TensorSpec> tensors;
    size_t linearBytes = 0;
    auto addLinear = [&](const std::string& module, int64_t rows, int64_t cols) {
        if (bits) {
            tensors.push_back(
                {module + ".weight", "U32", {rows, cols * bits / 32}, rows * cols * bits / 8, 0});
            tensors.push_back(
                {module + ".scales", "BF16", {rows, cols / 64}, rows * cols / 64 * 2, 1});
            tensors.push_back(
                {module + ".biases", "BF16", {rows, cols / 64}, rows * cols / 64 * 2, 1});
            linearBytes += rows * cols * bits / 8 + rows * cols / 64 * 4;
        } else {
            tensors.push_back({module + ".weight", "BF16", {rows, cols}, rows * cols * 2, 1});
            linearBytes += rows * cols * 2;
        }
    };
    auto addVector = [&](const std::string& name, int64_t size, int kind) {
        tensors.push_back({name, "BF16", {size}, size * 2, kind});
    };
    addLinear("model.embed_tokens", shape.vocab, shape.hidden);
    addVector("model.norm.weight", shape.hidden, 2);
    const int64_t q = shape.heads * shape.headDim, kv = shape.kvHeads * shape.headDim;
    for (int64_t l = 0; l < shape.layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        addVector(p + "input_layernorm.weight", shape.hidden, 2);
        addVector(p + "post_attention_layernorm.weight", shape.hidden, 2);
        addLinear(p + "self_attn.q_proj", q, shape.hidden);
        addLinear(p + "self_attn.k_proj", kv, shape.hidden);
        addLinear(p + "self_attn.v_proj", kv, shape.hidden);
        addLinear(p + "self_attn.o_proj", shape.hidden, q);
        if (qwen) {
            addVector(p + "self_attn.q_proj.bias", q, 1);
            addVector(p + "self_attn.k_proj.bias", kv, 1);
            addVector(p + "self_attn.v_proj.bias", kv, 1);
        }
        addLinear(p + "mlp.gate_proj", shape.intermediate, shape.hidden);
        addLinear(p + "mlp.up_proj", shape.intermediate, shape.hidden);
        addLinear(p + "mlp.down_proj", shape.hidden, shape.intermediate);
    }
    std::ofstream file(folder / "model.safetensors", std::ios::binary);
    writeSafetensorsHeader(file, safetensorsHeader(tensors));
    uint64_t state = 99;
    std::vector<uint16_t> chunk;
    for (const TensorSpec& t : tensors) {
        chunk.resize(static_cast<size_t>(t.bytes / 2));
        for (uint16_t& value : chunk) {
            value = t.kind == 0   ? static_cast<uint16_t>(nextRandom(state))
                    : t.kind == 1 ? randomHalf(state, DType::bf16)
                                  : uint16_t{0x3f80};
        }
        file.write(reinterpret_cast<const char*>(chunk.data()), t.bytes);
    }
    return linearBytes;
}

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

void runModel(ReadProbe& probe, const Shape& shape, int bits, bool qwen,
              const std::vector<int>& threadCounts, const std::vector<double>& peaks) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("haldimere-bench-" + std::to_string(getpid()));
    const size_t weightBytes = writeModel(folder, shape, bits, qwen);
    const int64_t promptLength = 2000, generated = 64;
    std::printf("\n%s %s: %.0f MB of weights\n", shape.name, formName(bits).c_str(),
                weightBytes / 1e6);
    // TTFT: the time to the first token of the 2,000-token prompt (its prefill and one step).
    std::printf("  %-7s %7s %9s %11s %9s %6s %11s %8s %6s %7s %9s %9s %9s\n", "threads", "load s",
                "RSS load", "decode t/s", "read GB/s", "eff", "prefill t/s", "GFLOP/s", "eff",
                "TTFT s", "RSS gen", "RSS cap", "2T/1T");
    double prefillOneThread = 0;
    std::mt19937 rng(1);
    std::vector<int> prompt(promptLength);
    for (int& id : prompt)
        id = static_cast<int>(rng() % shape.vocab);
    for (size_t i = 0; i < threadCounts.size(); ++i) {
        ThreadPool::shared().setThreadCount(threadCounts[i]);
        const double rssBefore = residentMegabytes();
        const double loadBegin = now();
        auto model = haldimere::runtime::LanguageModel::load(folder, NoTokenizerLoader());
        const double loadSeconds = now() - loadBegin;
        const double rssLoaded = residentMegabytes() - rssBefore;

        haldimere::runtime::GenerateParameters parameters;
        parameters.maxTokens = generated;
        parameters.temperature = 0;
        // After every 16 tokens, the bandwidth for half a second: on a shared machine it moves by
        // a third over a run, so the decode is held against what the machine gave in the same
        // seconds. The gap that follows a reading is left out, as the reading has just emptied
        // the caches.
        std::vector<double> gaps, readings;
        const double begin = now();
        double prefillSeconds = 0, last = 0;
        int tokens = 0;
        bool afterReading = false;
        model->generate(prompt, parameters, {}, [&](int) {
            const double t = now();
            if (tokens++ == 0) {
                prefillSeconds = t - begin;
            } else if (!afterReading) {
                gaps.push_back(t - last);
            }
            afterReading = tokens % 16 == 0;
            if (afterReading) readings.push_back(probe.bestBandwidth(threadCounts[i], 0.5));
            last = now();
        });
        const double decodeRate = 1 / median(gaps);
        const double rssGenerated = residentMegabytes() - rssBefore;
        const double bandwidth = median(readings);
        // The prompt once more, alone: on a shared machine a prefill of some seconds can fall in a
        // busy minute, so the faster of the two counts.
        parameters.maxTokens = 1;
        const double again = now();
        double secondPrefill = 0;
        model->generate(prompt, parameters, {}, [&](int) {
            if (secondPrefill == 0) secondPrefill = now() - again;
        });
        prefillSeconds = std::min(prefillSeconds, secondPrefill);

        // What one decoded token reads: every weight and the cache up to the context.
        const int64_t context = promptLength + generated / 2;
        const double cacheRead = 2.0 * shape.layers * shape.kvHeads * context * shape.headDim * 2;
        const double decodeEfficiency = decodeRate * (weightBytes + cacheRead) / bandwidth;
        double layerParams =
            shape.layers * (double(shape.hidden) * shape.heads * shape.headDim * 2 +
                            double(shape.hidden) * shape.kvHeads * shape.headDim * 2 +
                            3.0 * shape.hidden * shape.intermediate);
        const double flops =
            2 * layerParams * promptLength +
            4.0 * shape.layers * shape.heads * shape.headDim * promptLength * promptLength / 2 +
            2.0 * shape.vocab * shape.hidden;
        const double gflops = flops / prefillSeconds / 1e9;
        const double prefillRate = promptLength / prefillSeconds;
        if (threadCounts[i] == 1) prefillOneThread = prefillRate;
        // The allowed resident memory: 1.1 x the weights plus the F16 cache of the whole chat.
        const double cacheBytes =
            2.0 * shape.layers * shape.kvHeads * (promptLength + generated) * shape.headDim * 2;
        std::printf(
            "  %-7d %7.2f %8.0fM %11.1f %9.1f %6.2f %11.1f %8.1f %6.2f %7.2f %8.0fM %8.0fM %9s\n",
            threadCounts[i], loadSeconds, rssLoaded, decodeRate, bandwidth / 1e9, decodeEfficiency,
            prefillRate, gflops, gflops * 1e9 / peaks[i], prefillSeconds, rssGenerated,
            (1.1 * weightBytes + cacheBytes) / 1e6 / 1.048576,
            threadCounts[i] == 2 && prefillOneThread > 0
                ? (std::to_string(prefillRate / prefillOneThread).substr(0, 4) + "x").c_str()
                : "");
    }
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool kernelsOnly = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--path" && i + 1 < argc) {
            const std::string name = argv[++i];
            bool found = false;
            for (KernelPath path : allPaths) {
                if (name != pathName(path)) continue;
                if (!pathSupported(path)) {
                    std::fprintf(stderr, "This CPU cannot run the %s kernels.\n", name.c_str());
                    return 2;
                }
                forcePath(path);
                found = true;
            }
            if (!found) {
                std::fprintf(stderr, "Unknown kernel path %s (generic, avx2, avx512).\n",
                             name.c_str());
                return 2;
            }
        } else if (arg == "--bf16-pairs" && i + 1 < argc) {
            const std::string choice = argv[++i];
            setBf16PairProducts(choice == "on");
        } else if (arg == "--amx" && i + 1 < argc) {
            const std::string choice = argv[++i];
            setAmxTiles(choice == "on");
        } else if (arg == "--kernels") {
            kernelsOnly = true;
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--path generic|avx2|avx2-vnni|avx512] [--bf16-pairs on|off] "
                         "[--amx on|off] [--kernels] [--only TEXT]\n",
                         argv[0]);
            return 2;
        }
    }
    const int all = ThreadPool::physicalCores();
    std::vector<int> threadCounts = {1, 2};
    if (all > 2) threadCounts.push_back(all);
    const CpuFeatures& features = cpuFeatures();
    const bool tiles =
        amxTiles() && activePath() == KernelPath::avx512 && (features.amxInt8 || features.amxBf16);
    std::printf("kernel path %s, %d physical cores, BF16 pair products %s, tile units %s\n",
                pathName(activePath()), all, bf16PairProducts() ? "on" : "off",
                tiles ? "on" : "off");

    ReadProbe probe;
    std::vector<double> bandwidths, peaks;
    std::printf("%-8s %14s %14s\n", "threads", "read GB/s", "FMA GFLOP/s");
    for (int n : threadCounts) {
        ThreadPool::shared().setThreadCount(n);
        bandwidths.push_back(probe.bestBandwidth(n, 2.0));
        peaks.push_back(fmaPeak(n));
        std::printf("%-8d %14.1f %14.1f\n", n, bandwidths.back() / 1e9, peaks.back() / 1e9);
    }
    for (const ModelRun& run : modelRuns) {
        const std::string label = std::string(run.shape.name) + " " +
                                  (run.bits ? std::to_string(run.bits) + "-bit" : "BF16");
        if (label.find(only) == std::string::npos) continue;
        if (kernelsOnly) {
            runKernels(run.shape, run.bits, threadCounts, bandwidths, peaks);
        } else {
            runModel(probe, run.shape, run.bits, run.shape.vocab == 151936, threadCounts, peaks);
        }
    }
    return 0;
}

// Speed of the model runtime on this machine, printed as figures: the machine's limits (memory
// read bandwidth, FMA peak) and, against them, the kernels at the real shapes of two small
// models (Qwen2.5-0.5B and Llama-3.2-1B, 4-bit and BF16) for 1, 2 and all threads.
#include "kernels/Cpu.h"
#include "kernels/Kernels.h"
#include "kernels/ThreadPool.h"

// GCC 12 reports the intrinsics' deliberately undefined operands as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace haldimere::runtime::kernels;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds per call of fn: the fastest of the calls made in about minSeconds (at least three).
// The fastest is the figure least disturbed by whatever else the machine is doing.
double timePerCall(const std::function<void()>& fn, double minSeconds = 0.4) {
    fn();  // warm-up
    double best = 1e30;
    const double begin = now();
    for (int calls = 0; calls < 3 || now() - begin < minSeconds; ++calls) {
        const double start = now();
        fn();
        best = std::min(best, now() - start);
    }
    return best;
}

// ---- the machine's limits ----

__attribute__((target("avx2"))) uint64_t readAvx2(const uint8_t* data, size_t bytes) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (size_t i = 0; i + 128 <= bytes; i += 128) {
        acc0 = _mm256_add_epi64(acc0, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i)));
        acc1 = _mm256_add_epi64(acc1, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
        acc2 = _mm256_add_epi64(acc2, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 64)));
        acc3 = _mm256_add_epi64(acc3, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 96)));
    }
    const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Read bandwidth (bytes/s) with nth threads, each reading its share of a buffer far larger than
// the caches.
double readBandwidth(int nth) {
    const size_t bytes = size_t(1) << 30;
    static std::unique_ptr<uint8_t[], void (*)(void*)> buffer(
        static_cast<uint8_t*>(std::aligned_alloc(64, bytes)), std::free);
    static bool filled = false;
    if (!filled) {
        std::memset(buffer.get(), 1, bytes);
        filled = true;
    }
    std::atomic<uint64_t> sink{0};
    const double seconds = timePerCall([&] {
        ThreadPool::shared().run(nth, [&](int ith, int threads) {
            const size_t share = bytes / threads / 128 * 128;
            sink += readAvx2(buffer.get() + share * ith, share);
        });
    });
    return bytes / seconds;
}

__attribute__((target("avx512f"))) double fmaLoop512(int64_t iterations) {
    __m512 acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(float(i));
    const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    for (int64_t it = 0; it < iterations; ++it) {
        for (int i = 0; i < 12; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
        __asm__ volatile("" : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]), "+v"(acc[4]), "+v"(acc[5]));
    }
    float sum = 0;
    for (int i = 0; i < 12; ++i) sum += _mm512_reduce_add_ps(acc[i]);
    return sum;
}

__attribute__((target("avx2,fma"))) double fmaLoop256(int64_t iterations) {
    __m256 acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(float(i));
    const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    for (int64_t it = 0; it < iterations; ++it) {
        for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
        __asm__ volatile("" : "+x"(acc[0]), "+x"(acc[1]), "+x"(acc[2]), "+x"(acc[3]), "+x"(acc[4]), "+x"(acc[5]));
    }
    alignas(32) float lanes[8];
    float sum = 0;
    for (int i = 0; i < 12; ++i) {
        _mm256_store_ps(lanes, acc[i]);
        for (float l : lanes) sum += l;
    }
    return sum;
}

// Single-precision FMA peak (FLOP/s) of the widest vectors the kernels use, with nth threads.
double fmaPeak(int nth) {
    const bool wide = activePath() == KernelPath::Avx512;
    const int64_t iterations = 2'000'000;
    std::atomic<double> sink{0};
    const double seconds = timePerCall([&] {
        ThreadPool::shared().run(nth, [&](int, int) {
            sink = sink + (wide ? fmaLoop512(iterations) : fmaLoop256(iterations));
        });
    });
    return nth * iterations * 12.0 * (wide ? 16 : 8) * 2 / seconds;
}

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
    if (type == DType::BF16) {
        return static_cast<uint16_t>(((r & 1) << 15) | ((120 + (r >> 8) % 7) << 7) | ((r >> 16) & 0x7f));
    }
    return static_cast<uint16_t>(((r & 1) << 15) | ((8 + (r >> 8) % 7) << 10) | ((r >> 16) & 0x3ff));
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
        view.type = DType::BF16;
        s->data.resize((rows * cols * 2 + 7) / 8);
        auto* halves = reinterpret_cast<uint16_t*>(s->data.data());
        for (int64_t i = 0; i < rows * cols; ++i) halves[i] = randomHalf(state, DType::BF16);
    } else {
        view.bits = bits;
        view.groupSize = 64;
        view.scaleType = DType::BF16;
        s->data.resize(rows * cols * bits / 64);
        for (uint64_t& word : s->data) word = nextRandom(state);
        const int64_t groups = rows * cols / 64;
        s->scales.resize((groups * 2 + 7) / 8);
        s->biases.resize((groups * 2 + 7) / 8);
        auto* scales = reinterpret_cast<uint16_t*>(s->scales.data());
        auto* biases = reinterpret_cast<uint16_t*>(s->biases.data());
        for (int64_t g = 0; g < groups; ++g) {
            scales[g] = randomHalf(state, DType::BF16);
            biases[g] = randomHalf(state, DType::BF16);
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

const Shape kShapes[] = {
    {"Qwen2.5-0.5B", 896, 4864, 24, 14, 2, 64, 151936},
    {"Llama-3.2-1B", 2048, 8192, 16, 32, 8, 64, 128256},
};

// The linear layers of one model, each its own memory so that caches do not flatter decode.
struct Layers {
    std::vector<std::unique_ptr<Storage>> weights;  // per layer: q k v o gate up down
    std::unique_ptr<Storage> embedding;              // tied: also the output layer
    size_t bytes = 0;
};

Layers makeLayers(const Shape& s, int bits) {
    Layers layers;
    uint64_t seed = 1;
    for (int64_t l = 0; l < s.layers; ++l) {
        const int64_t q = s.heads * s.headDim, kv = s.kvHeads * s.headDim;
        const int64_t shapes[7][2] = {{q, s.hidden},          {kv, s.hidden},
                                      {kv, s.hidden},         {s.hidden, q},
                                      {s.intermediate, s.hidden}, {s.intermediate, s.hidden},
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
                bits ? "4-bit g64" : "BF16", layers.bytes / 1e6, now() - loadBegin);

    const int64_t context = 2000, capacity = 2048;
    const int64_t kvSize = shape.kvHeads * capacity * shape.headDim;
    std::vector<uint16_t> keys(kvSize * shape.layers), values(kvSize * shape.layers);
    uint64_t state = 5;
    for (auto& k : keys) k = randomHalf(state, DType::F16);
    for (auto& v : values) v = randomHalf(state, DType::F16);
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
            for (int i = 0; i < 7; ++i) matmul(layers.weights[l * 7 + i]->matrix, x.data(), 1, y.data());
            attention(q.data(), keys.data() + l * kvSize, values.data() + l * kvSize, capacity,
                      context - 1, 1, shape.heads, shape.kvHeads, shape.headDim, scale, out.data());
        }
        matmul(layers.embedding->matrix, x.data(), 1, y.data());
    };
    // One 512-token prefill step at the end of a 2,000-token prompt, through the first
    // kPrefillLayers layers (the others cost the same); the logits of its last token only.
    constexpr int64_t kPrefillLayers = 2;
    auto prefillStep = [&] {
        for (int64_t l = 0; l < kPrefillLayers; ++l) {
            for (int i = 0; i < 7; ++i) matmul(layers.weights[l * 7 + i]->matrix, x.data(), prefill, y.data());
            attention(q.data(), keys.data() + l * kvSize, values.data() + l * kvSize, capacity,
                      context - prefill, prefill, shape.heads, shape.kvHeads, shape.headDim, scale,
                      out.data());
        }
        matmul(layers.embedding->matrix, x.data(), 1, y.data());
    };
    double layerParams = 0;
    for (const auto& w : layers.weights) layerParams += double(w->matrix.rows()) * w->matrix.cols();
    // Attention of 512 queries over keys start..start+511 (causal): two products of headDim.
    double attentionFlops = 0;
    for (int64_t i = 0; i < prefill; ++i) {
        attentionFlops += 4.0 * shape.heads * shape.headDim * (context - prefill + i + 1);
    }
    attentionFlops *= shape.layers;
    const double prefillFlops = 2 * layerParams * prefill + attentionFlops +
                                2.0 * layers.embedding->matrix.rows() * shape.hidden;

    std::printf("  %-8s %12s %12s %10s %12s %12s %10s\n", "threads", "decode tok/s", "GB/s",
                "eff", "prefill t/s", "GFLOP/s", "eff");
    for (size_t i = 0; i < threadCounts.size(); ++i) {
        ThreadPool::shared().setThreadCount(threadCounts[i]);
        const double decodeSeconds = timePerCall(decodeStep, 1.0);
        const double bytesPerToken = double(layers.bytes) + kvBytesPerToken;
        const double prefillSeconds = timePerCall(prefillStep, 1.0) * shape.layers / kPrefillLayers;
        const double gflops = prefillFlops / prefillSeconds / 1e9;
        std::printf("  %-8d %12.1f %12.1f %10.2f %12.1f %12.1f %10.2f\n", threadCounts[i],
                    1 / decodeSeconds, bytesPerToken / decodeSeconds / 1e9,
                    bytesPerToken / decodeSeconds / bandwidths[i], prefill / prefillSeconds, gflops,
                    gflops * 1e9 / peaks[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int all = ThreadPool::physicalCores();
    std::vector<int> threadCounts = {1, 2};
    if (all > 2) threadCounts.push_back(all);
    if (argc > 1 && std::strcmp(argv[1], "--generic") == 0) forcePath(KernelPath::Generic);
    std::printf("kernel path %s, %d physical cores\n", pathName(activePath()), all);

    std::vector<double> bandwidths, peaks;
    std::printf("%-8s %14s %14s\n", "threads", "read GB/s", "FMA GFLOP/s");
    for (int n : threadCounts) {
        ThreadPool::shared().setThreadCount(n);
        bandwidths.push_back(readBandwidth(n));
        peaks.push_back(fmaPeak(n));
        std::printf("%-8d %14.1f %14.1f\n", n, bandwidths.back() / 1e9, peaks.back() / 1e9);
    }
    for (const Shape& shape : kShapes) {
        for (int bits : {4, 0}) runKernels(shape, bits, threadCounts, bandwidths, peaks);
    }
    return 0;
}

// Causal grouped-query attention over an F16 cache (keys in tiles), on every path this CPU
// supports (with and without BF16 pair products), against a double-precision softmax over the
// whole row of scores.
#include "KernelPaths.h"
#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/DecodeStep.h"
#include "ModelRuntime/kernels/Kernels.h"
#include "ModelRuntime/kernels/ThreadPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

using testing::PathGuard;
using testing::supportedPaths;

// Outputs are weighted means of values in [-1, 1]; float exponentials and sums keep them
// this close to the double result.
constexpr double attentionTolerance = 2e-5;

// Prefill (from as many query rows, with head sizes that are multiples of 32) attends by BF16 pair
// products where the CPU has them and bf16PairProducts() is on: queries, keys and values are
// rounded to BF16 (F16 keys and values too: 11 significant bits become 8), which the reference
// below does alike. The softmax weights are rounded as well, each by at most 2^-8 of itself, and
// normalised by the sum of the rounded weights, so an output moves by at most
// 2^-8 / (1 - 2^-8) sum_j w_j |v_j - o| (w the exact weights, o the output): the weights' errors
// only shift mass between values. Measured over the cases below, the error reached two thirds of
// that bound, and a tenth of it on average; the inputs' rounding moved outputs by up to 4e-3 from
// the unrounded result.
constexpr int64_t pairAttentionRows = 16;
constexpr double bf16Rounding = 1.0 / 256;

struct Case {
    int nHeads, nKvHeads, headDim;
    int64_t start, n, capacity;
};

// Head sizes of real models (64, 128) and small or odd ones; decode (n = 1) and prefill
// steps that start at 0 or after earlier steps, crossing the kernels' block sizes; long
// contexts with few rows, which split the keys between threads and merge the parts.
const Case attentionCases[] = {
    {1, 1, 8, 0, 1, 16},        {8, 4, 8, 0, 11, 16},      {8, 4, 8, 9, 1, 16},
    {14, 2, 64, 0, 70, 80},     {14, 2, 64, 150, 1, 208},  {4, 1, 64, 130, 37, 208},
    {4, 4, 128, 0, 33, 48},     {4, 2, 128, 300, 1, 400},  {6, 3, 12, 5, 66, 80},
    {2, 1, 64, 64, 64, 128},    {32, 8, 64, 0, 2, 16},     {3, 1, 16, 1, 129, 144},
    {14, 2, 64, 1999, 1, 2048}, {2, 1, 128, 700, 1, 800},  {4, 1, 64, 900, 2, 1008},
    {6, 3, 8, 1000, 1, 1008},   {2, 1, 64, 1262, 1, 1264}, {8, 2, 128, 77, 45, 128},
    {4, 2, 96, 20, 50, 80},     {4, 1, 64, 700, 20, 720},
};

double toBf16(double value) {
    const auto single = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &single, 4);
    bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
    float rounded;
    std::memcpy(&rounded, &bits, 4);
    return rounded;
}

// The outputs in double precision, with the inputs rounded to BF16 where pairs says, and how far
// the kernels may stray from each.
struct Expected {
    std::vector<double> value, bound;
};

Expected expectedAttention(const Case& c, const std::vector<float>& q,
                           const std::vector<uint16_t>& k, const std::vector<uint16_t>& v,
                           float scale, bool pairs) {
    const int d = c.headDim;
    const int group = c.nHeads / c.nKvHeads;
    auto input = [&](double x) { return pairs ? toBf16(x) : x; };
    Expected expected{std::vector<double>(q.size()), std::vector<double>(q.size())};
    for (int64_t i = 0; i < c.n; ++i) {
        for (int h = 0; h < c.nHeads; ++h) {
            const int64_t base = (h / group) * c.capacity * d;
            const int64_t row = (i * c.nHeads + h) * d;
            const int64_t length = c.start + i + 1;
            std::vector<double> weights(length);
            double maximum = -INFINITY;
            for (int64_t j = 0; j < length; ++j) {
                double dot = 0;
                for (int e = 0; e < d; ++e)
                    dot += input(q[row + e]) * input(halfToFloat(k[base + keyIndex(j, e, d)]));
                weights[j] = dot * scale;
                maximum = std::max(maximum, weights[j]);
            }
            double sum = 0;
            for (double& w : weights)
                sum += (w = std::exp(w - maximum));
            for (int e = 0; e < d; ++e) {
                double value = 0;
                for (int64_t j = 0; j < length; ++j)
                    value += weights[j] / sum * input(halfToFloat(v[base + j * d + e]));
                double spread = 0;
                for (int64_t j = 0; pairs && j < length; ++j)
                    spread += weights[j] / sum *
                              std::fabs(input(halfToFloat(v[base + j * d + e])) - value);
                expected.value[row + e] = value;
                expected.bound[row + e] =
                    attentionTolerance + bf16Rounding / (1 - bf16Rounding) * spread;
            }
        }
    }
    return expected;
}

TEST(KernelAttention, MatchesTheFullSoftmaxOnEveryPath) {
    PathGuard guard;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& c : attentionCases) {
        SCOPED_TRACE("heads " + std::to_string(c.nHeads) + "/" + std::to_string(c.nKvHeads) +
                     " dim " + std::to_string(c.headDim) + " start " + std::to_string(c.start) +
                     " n " + std::to_string(c.n));
        const int d = c.headDim;
        const int64_t cacheSize = c.nKvHeads * c.capacity * d;
        std::vector<uint16_t> k(cacheSize), v(cacheSize);
        for (int64_t i = 0; i < cacheSize; ++i) {
            k[i] = floatToHalf(uniform(rng) * 3); // scores wide enough to make softmax peaky
            v[i] = floatToHalf(uniform(rng));
        }
        std::vector<float> q(c.n * c.nHeads * d);
        for (float& value : q)
            value = uniform(rng);
        const float scale = 1.0f / std::sqrt(static_cast<float>(d));
        const bool pairKernel = c.n >= pairAttentionRows && d % 32 == 0;
        const Expected floats = expectedAttention(c, q, k, v, scale, false);
        const Expected rounded = pairKernel ? expectedAttention(c, q, k, v, scale, true) : floats;

        for (KernelPath path : supportedPaths()) {
            forcePath(path);
            // The pair products where the path has them: prefill takes them, decode stays float.
            std::vector<bool> pairChoices = {false};
            if (path == KernelPath::avx512 && cpuFeatures().avx512Bf16) pairChoices.push_back(true);
            for (bool pairs : pairChoices) {
                setBf16PairProducts(pairs);
                const Expected& expected = pairs && pairKernel ? rounded : floats;
                for (int nth : {1, 3}) {
                    SCOPED_TRACE(std::string(pathName(path)) + (pairs ? " with BF16 pairs" : "") +
                                 " threads " + std::to_string(nth));
                    ThreadPool::shared().setThreadCount(nth);
                    std::vector<float> out(q.size(), NAN);
                    attention(q.data(), k.data(), v.data(), c.capacity, c.start, c.n, c.nHeads,
                              c.nKvHeads, d, scale, out.data());
                    for (size_t i = 0; i < out.size(); ++i) {
                        ASSERT_NEAR(out[i], expected.value[i], expected.bound[i])
                            << "element " << i;
                    }
                }
            }
        }
    }
}

// A decode step stores the new row's key and value into the cache and attends over them. With
// the keys split between threads, the range that ends with the new row stores it.
TEST(KernelAttention, ADecodeStepStoresTheNewRowAndAttendsOverIt) {
    const int threads = ThreadPool::shared().threadCount();
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& c : attentionCases) {
        if (c.n != 1) continue;
        SCOPED_TRACE("heads " + std::to_string(c.nHeads) + "/" + std::to_string(c.nKvHeads) +
                     " dim " + std::to_string(c.headDim) + " position " + std::to_string(c.start));
        const int d = c.headDim;
        const int64_t cacheSize = c.nKvHeads * c.capacity * d;
        std::vector<uint16_t> k(cacheSize), v(cacheSize);
        for (int64_t i = 0; i < cacheSize; ++i) {
            k[i] = floatToHalf(uniform(rng) * 3);
            v[i] = floatToHalf(uniform(rng));
        }
        std::vector<float> q(c.nHeads * d), key(c.nKvHeads * d), value(c.nKvHeads * d);
        for (auto* row : {&q, &key, &value}) {
            for (float& element : *row)
                element = uniform(rng);
        }
        const float scale = 1.0f / std::sqrt(static_cast<float>(d));
        std::vector<uint16_t> expectedK(k), expectedV(v);
        storeKeys(key.data(), 1, c.nKvHeads, d, c.capacity, c.start, expectedK.data());
        storeHalves(value.data(), 1, c.nKvHeads, d, c.capacity, c.start, expectedV.data());
        std::vector<float> expected(q.size());
        attention(q.data(), expectedK.data(), expectedV.data(), c.capacity, c.start, 1, c.nHeads,
                  c.nKvHeads, d, scale, expected.data());
        for (int nth : {1, 3, 8}) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            ThreadPool::shared().setThreadCount(nth);
            std::vector<uint16_t> stepK(k), stepV(v);
            std::vector<float> out(q.size(), NAN);
            DecodeStep step;
            step.attention(q.data(), key.data(), value.data(), stepK.data(), stepV.data(),
                           c.capacity, c.start, c.nHeads, c.nKvHeads, d, scale, out.data());
            step.run();
            EXPECT_EQ(stepK, expectedK);
            EXPECT_EQ(stepV, expectedV);
            for (size_t i = 0; i < out.size(); ++i) {
                ASSERT_NEAR(out[i], expected[i], attentionTolerance) << "element " << i;
            }
        }
    }
    ThreadPool::shared().setThreadCount(threads);
}

} // namespace
} // namespace haldimere::runtime::kernels

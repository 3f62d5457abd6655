// Causal grouped-query attention over an F16 cache (keys in tiles), on every path this CPU
// supports, against a double-precision softmax over the whole row of scores.
#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/DecodeStep.h"
#include "ModelRuntime/kernels/Kernels.h"
#include "ModelRuntime/kernels/ThreadPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

// Outputs are weighted means of values in [-1, 1]; float exponentials and sums keep them
// this close to the double result.
constexpr double attentionTolerance = 2e-5;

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
    {6, 3, 8, 1000, 1, 1008},   {2, 1, 64, 1262, 1, 1264},
};

TEST(KernelAttention, MatchesTheFullSoftmaxOnEveryPath) {
    const int threads = ThreadPool::shared().threadCount();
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

        std::vector<double> expected(q.size());
        const int group = c.nHeads / c.nKvHeads;
        for (int64_t i = 0; i < c.n; ++i) {
            for (int h = 0; h < c.nHeads; ++h) {
                const int64_t base = (h / group) * c.capacity * d;
                const int64_t length = c.start + i + 1;
                std::vector<double> scores(length);
                double maximum = -INFINITY;
                for (int64_t j = 0; j < length; ++j) {
                    double dot = 0;
                    for (int e = 0; e < d; ++e) {
                        dot += q[(i * c.nHeads + h) * d + e] *
                               halfToFloat(k[base + keyIndex(j, e, d)]);
                    }
                    scores[j] = dot * scale;
                    maximum = std::max(maximum, scores[j]);
                }
                double sum = 0;
                for (double& s : scores)
                    sum += (s = std::exp(s - maximum));
                for (int e = 0; e < d; ++e) {
                    double value = 0;
                    for (int64_t j = 0; j < length; ++j) {
                        value += scores[j] * halfToFloat(v[base + j * d + e]);
                    }
                    expected[(i * c.nHeads + h) * d + e] = value / sum;
                }
            }
        }

        for (KernelPath path : allPaths) {
            if (!pathSupported(path)) continue;
            forcePath(path);
            for (int nth : {1, 3}) {
                SCOPED_TRACE(std::string(pathName(path)) + " threads " + std::to_string(nth));
                ThreadPool::shared().setThreadCount(nth);
                std::vector<float> out(q.size(), NAN);
                attention(q.data(), k.data(), v.data(), c.capacity, c.start, c.n, c.nHeads,
                          c.nKvHeads, d, scale, out.data());
                for (size_t i = 0; i < out.size(); ++i) {
                    ASSERT_NEAR(out[i], expected[i], attentionTolerance) << "element " << i;
                }
            }
        }
    }
    forcePath(bestPath());
    ThreadPool::shared().setThreadCount(threads);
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

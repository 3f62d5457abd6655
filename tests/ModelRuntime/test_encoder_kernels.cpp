// The encoder's kernels (layer norm, GELU, attention without a mask) on every path this CPU
// supports, inline and split over the pool, against plain double-precision results. Lengths
// include ones no vector width divides, and heads narrower than a vector.
#include "KernelPaths.h"
#include "ModelRuntime/kernels/EncoderKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

using testing::PathGuard;
using testing::supportedPaths;

// One thread runs each kernel inline; three lets large shapes split their rows over the pool.
const int threadCounts[] = {1, 3};

// Normal samples centred on offset rather than zero, so layer norm can be given rows with a large
// mean.
std::vector<float> randomValues(size_t count, float spread, float offset, std::mt19937& rng) {
    std::normal_distribution<float> normal(offset, spread);
    std::vector<float> values(count);
    for (float& value : values)
        value = normal(rng);
    return values;
}

// Every value within `relative` of the expected one, measured against the row's scale.
void expectClose(const std::vector<float>& actual, const std::vector<double>& expected,
                 double relative, double scale) {
    // Checked first because the loop indexes expected with actual's indices.
    ASSERT_EQ(actual.size(), expected.size());
    // Below scale in magnitude the bound is absolute. With relative 2e-5 and scale 1, an expected
    // 0.01 allows 2e-5 and an expected 50 allows 1e-3.
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], relative * std::max(scale, std::abs(expected[i])))
            << "at " << i;
}

// The reference makes two passes in double: the mean first, then the variance about it. Each
// output is then normalised, weighted and biased.
TEST(EncoderKernels, layerNormMatchesTheDoubleNorm) {
    struct Case {
        int64_t rows, size;
        float spread, offset; // a large offset against a small spread tests the two passes
        double eps;
    };
    // In the case with offset 100 and spread 0.01, squares average about 1e4 while the variance is
    // about 1e-4. A one-pass float variance would lose it entirely to float's seven digits.
    const Case cases[] = {{1, 1, 1, 0, 1e-12},         {1, 7, 1, 0, 1e-12},
                          {3, 33, 2, 5, 1e-12},        {70, 384, 1, 0, 1e-12},
                          {5, 385, 0.01f, 100, 1e-12}, {300, 48, 1, 0, 1e-5},
                          {2, 1000, 30, -3, 1e-12}};
    PathGuard guard;
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " size " + std::to_string(c.size));
        const auto x = randomValues(c.rows * c.size, c.spread, c.offset, rng);
        // Weights centre on one and biases on zero, like a freshly scaled norm.
        const auto weight = randomValues(c.size, 1, 1, rng);
        const auto bias = randomValues(c.size, 0.5f, 0, rng);
        std::vector<double> expected(x.size());
        for (int64_t r = 0; r < c.rows; ++r) {
            const float* row = x.data() + r * c.size;
            double mean = 0, variance = 0;
            for (int64_t i = 0; i < c.size; ++i)
                mean += row[i];
            mean /= double(c.size);
            for (int64_t i = 0; i < c.size; ++i)
                variance += (row[i] - mean) * (row[i] - mean);
            variance /= double(c.size);
            for (int64_t i = 0; i < c.size; ++i)
                expected[r * c.size + i] =
                    (row[i] - mean) / std::sqrt(variance + c.eps) * weight[i] + bias[i];
        }
        for (const KernelPath path : supportedPaths()) {
            forcePath(path);
            for (const int threads : threadCounts) {
                SCOPED_TRACE(std::string(pathName(path)) + " on " + std::to_string(threads));
                ThreadPool::shared().setThreadCount(threads);
                std::vector<float> out(x.size());
                layerNorm(x.data(), weight.data(), bias.data(), c.rows, c.size, c.eps, out.data());
                // With scale 1, outputs under one in magnitude are held to an absolute 2e-5.
                expectClose(out, expected, 2e-5, 1.0);
                // In place, as the encoder's residual steps run it.
                std::vector<float> inPlace = x;
                layerNorm(inPlace.data(), weight.data(), bias.data(), c.rows, c.size, c.eps,
                          inPlace.data());
                // EXPECT rather than ASSERT, so a mismatch still lets the remaining paths run.
                EXPECT_EQ(inPlace, out);
            }
        }
    }
}

// The reference is the exact erf form in double. gelu works in place on its buffer, checked over
// fixed edges and 5000 normal values.
TEST(EncoderKernels, geluMatchesTheErfForm) {
    // Signed zeros and tiny inputs near the origin, then ±10, ±40 and ±1e30, where erf has
    // saturated and the result is x or zero.
    std::vector<float> x = {0.0f,  -0.0f,  1e-20f, -1e-20f, 1e-3f, -1e-3f, 0.5f,
                            -0.5f, 1.0f,   -1.0f,  3.0f,    -3.0f, 6.0f,   -6.0f,
                            10.0f, -10.0f, 40.0f,  -40.0f,  1e30f, -1e30f};
    std::mt19937 rng(3);
    for (const float value : randomValues(5000, 3, 0, rng))
        x.push_back(value);
    std::vector<double> expected(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        expected[i] = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
    PathGuard guard;
    for (const KernelPath path : supportedPaths()) {
        forcePath(path);
        for (const int threads : threadCounts) {
            SCOPED_TRACE(std::string(pathName(path)) + " on " + std::to_string(threads));
            ThreadPool::shared().setThreadCount(threads);
            // Lengths that end mid-vector, and one long enough to be split over the pool.
            for (const size_t count : {size_t{1}, size_t{13}, x.size()}) {
                // Each length takes a prefix starting at zero, so y[i] still lines up with
                // expected[i].
                std::vector<float> y(x.begin(), x.begin() + count);
                gelu(y.data(), static_cast<int64_t>(count));
                // The SIMD erf is good to 1.5e-7 absolutely: relative to x that is tighter still.
                for (size_t i = 0; i < count; ++i)
                    ASSERT_NEAR(y[i], expected[i], 2e-6 * std::max(1.0, std::abs(double(x[i]))))
                        << "gelu(" << x[i] << ")";
            }
        }
    }
}

// Every query attends to all n keys with no mask. The reference is a softmax in double over the
// scaled dot products, and each output is the weighted average of that head's values.
TEST(EncoderKernels, attentionSeesEveryPosition) {
    struct Case {
        int64_t n;
        int heads, headDim;
        float spread;     // of q and k: large gives peaked weights
        double tolerance; // relative; float scores near 100 carry rounding of about 1e-5
    };
    // Heads of 8 and 20 are narrower than or not divisible by wide vectors.
    const Case cases[] = {{1, 1, 8, 1, 1e-5},
                          {2, 4, 8, 1, 1e-5},
                          {5, 3, 16, 1, 1e-5},
                          {17, 2, 32, 2, 1e-5},
                          {40, 1, 20, 1, 1e-5},
                          {33, 12, 32, 1, 1e-5},
                          {70, 2, 64, 4, 5e-5},
                          {130, 6, 32, 0.5f, 1e-5},
                          // Long enough that the keys' transposition is split over the pool.
                          {300, 12, 32, 1, 1e-5}};
    PathGuard guard;
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " heads " + std::to_string(c.heads) + " x " +
                     std::to_string(c.headDim));
        // A row holds all heads side by side; head h occupies columns h * headDim to h * headDim +
        // headDim - 1.
        const int64_t width = int64_t{c.heads} * c.headDim;
        const auto q = randomValues(c.n * width, c.spread, 0, rng);
        const auto k = randomValues(c.n * width, c.spread, 0, rng);
        const auto v = randomValues(c.n * width, 1, 0, rng);
        // Computed once in float and handed to both the reference and the kernel, so both scale by
        // the same number.
        const float scale = 1.0f / std::sqrt(float(c.headDim));
        std::vector<double> expected(q.size());
        for (int h = 0; h < c.heads; ++h) {
            for (int64_t i = 0; i < c.n; ++i) {
                std::vector<double> scores(c.n);
                for (int64_t j = 0; j < c.n; ++j) {
                    double dot = 0;
                    for (int e = 0; e < c.headDim; ++e)
                        dot += double(q[i * width + h * c.headDim + e]) *
                               k[j * width + h * c.headDim + e];
                    scores[j] = dot * scale;
                }
                // Subtracting the largest score keeps every exponent at or below zero, so exp
                // cannot overflow. The shift cancels in sum / total.
                const double top = *std::max_element(scores.begin(), scores.end());
                double total = 0;
                // Replaces each score with its exponential while totalling them.
                for (double& s : scores)
                    total += (s = std::exp(s - top));
                for (int e = 0; e < c.headDim; ++e) {
                    double sum = 0;
                    for (int64_t j = 0; j < c.n; ++j)
                        sum += scores[j] * v[j * width + h * c.headDim + e];
                    expected[i * width + h * c.headDim + e] = sum / total;
                }
            }
        }
        for (const KernelPath path : supportedPaths()) {
            forcePath(path);
            for (const int threads : threadCounts) {
                SCOPED_TRACE(std::string(pathName(path)) + " on " + std::to_string(threads));
                ThreadPool::shared().setThreadCount(threads);
                // Filled with -1 so an unwritten element would fail the check.
                std::vector<float> out(q.size(), -1.0f);
                bidirectionalAttention(q.data(), k.data(), v.data(), c.n, c.heads, c.headDim, scale,
                                       out.data());
                expectClose(out, expected, c.tolerance, 1.0);
            }
        }
    }
}

} // namespace
} // namespace haldimere::runtime::kernels

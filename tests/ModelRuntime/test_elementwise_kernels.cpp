// The forward pass's elementwise kernels (RMSNorm, residual and bias sums, SwiGLU, rotation, the
// half store into the cache) on every path this CPU supports, inline and split over the pool,
// against plain double-precision results. Lengths include ones no vector width divides.
#include "KernelPaths.h"
#include "ModelRuntime/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

using testing::PathGuard;
using testing::supportedPaths;

// Every check runs on one thread and on three (large shapes then split their rows).
const int threadCounts[] = {1, 3};

// Draws count normal samples with mean 0 and standard deviation spread. Successive calls continue
// the caller's generator, so each test's fixed seed and the order of its calls fix every input.
std::vector<float> randomValues(size_t count, float spread, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> values(count);
    for (float& value : values)
        value = normal(rng);
    return values;
}

// Reinterprets the 32 bits unchanged, so tables can name exact float patterns, payload NaNs and
// subnormals included, that decimal literals cannot spell.
float fromBits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// For each case the expected output is built in double: each row's mean of squares plus eps gives
// the scale 1/sqrt(...), which multiplies each element and its weight. For example, a one-element
// row x = 2 with eps 1e-6 has sum 4 and scale about 0.5, so the output is about w. Every path is
// then run at each thread count.
TEST(ElementwiseKernels, RmsNormMatchesTheDoubleNorm) {
    struct Case {
        int64_t rows, size;
        float spread; // of the inputs: tiny rows are dominated by eps
        double eps;
    };
    // The lengths 7, 33, 2051 and 17 leave remainders after any vector width. With spread 1e-3 the
    // squares average about 1e-6, the same order as eps, so eps visibly changes the result. Spread
    // 1e3 checks large inputs.
    const Case cases[] = {
        {1, 1, 1, 1e-6},      {1, 7, 1, 1e-5},     {3, 33, 2, 1e-6},    {1, 896, 1, 1e-6},
        {2, 2051, 30, 1e-5},  {70, 1000, 1, 1e-6}, {300, 128, 1, 1e-6}, {1000, 64, 1e-3f, 1e-6},
        {4, 100, 1e3f, 1e-5}, {45, 17, 1, 1e-6},
    };
    // Lives for the whole test body, spanning every forcePath call below.
    PathGuard guard;
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " size " + std::to_string(c.size));
        const std::vector<float> x = randomValues(c.rows * c.size, c.spread, rng);
        const std::vector<float> weight = randomValues(c.size, 1, rng);
        // The reference stays in double so it adds almost no rounding of its own to what the
        // tolerance must absorb.
        std::vector<double> expected(x.size());
        for (int64_t r = 0; r < c.rows; ++r) {
            double sum = 0;
            const float* row = x.data() + r * c.size;
            for (int64_t i = 0; i < c.size; ++i)
                sum += double(row[i]) * row[i];
            const double scale = 1 / std::sqrt(sum / c.size + c.eps);
            for (int64_t i = 0; i < c.size; ++i) {
                expected[r * c.size + i] = x[r * c.size + i] * scale * weight[i];
            }
        }
        for (KernelPath path : supportedPaths()) {
            forcePath(path);
            for (int threads : threadCounts) {
                SCOPED_TRACE(std::string(pathName(path)) + " threads " + std::to_string(threads));
                ThreadPool::shared().setThreadCount(threads);
                // Filling with NaN makes any element the kernel leaves unwritten fail the
                // ASSERT_NEAR below, since comparisons with NaN are false.
                std::vector<float> out(x.size(), NAN);
                rmsNorm(x.data(), weight.data(), c.rows, c.size, c.eps, out.data());
                for (size_t i = 0; i < out.size(); ++i) {
                    // Float sums of squares, then two rounded products.
                    ASSERT_NEAR(out[i], expected[i], 4e-6 * std::fabs(expected[i]))
                        << "element " << i;
                }
                // In-place use passes one buffer as both input and output. The result must match
                // the separate-buffer run bit for bit, so no path may read back an element it has
                // already overwritten.
                std::vector<float> inPlace = x;
                rmsNorm(inPlace.data(), weight.data(), c.rows, c.size, c.eps, inPlace.data());
                ASSERT_EQ(inPlace, out);
            }
        }
    }
}

// Float addition has one correctly rounded result per pair, so every path and every split over the
// pool must reproduce x[i] + y[i] exactly rather than within a tolerance.
TEST(ElementwiseKernels, SumsAreTheRoundedFloatSums) {
    struct Case {
        int64_t rows, width; // addInto sees rows * width floats; addBias adds a row to each
    };
    const Case cases[] = {{1, 1}, {1, 5},    {1, 17},    {1, 896},
                          {3, 7}, {1, 1025}, {200, 130}, {1000, 896}};
    PathGuard guard;
    std::mt19937 rng(9);
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " width " + std::to_string(c.width));
        const int64_t count = c.rows * c.width;
        const std::vector<float> x = randomValues(count, 3, rng), y = randomValues(count, 3, rng);
        const std::vector<float> bias = randomValues(c.width, 1, rng);
        for (KernelPath path : supportedPaths()) {
            forcePath(path);
            for (int threads : threadCounts) {
                SCOPED_TRACE(std::string(pathName(path)) + " threads " + std::to_string(threads));
                ThreadPool::shared().setThreadCount(threads);
                // Both start as copies of x because addInto and addBias add into their first
                // argument in place.
                std::vector<float> sum = x, biased = x;
                addInto(sum.data(), y.data(), count);
                addBias(biased.data(), bias.data(), c.rows, c.width);
                for (int64_t i = 0; i < count; ++i) {
                    ASSERT_EQ(sum[i], x[i] + y[i]) << "element " << i;
                    // Element i sits in row i / width, column i % width. For example, with width
                    // 7, i = 15 is row 2, column 1, which gets bias[1].
                    ASSERT_EQ(biased[i], x[i] + bias[i % c.width]) << "element " << i;
                }
            }
        }
    }
}

// The reference is gate * sigmoid(gate) * up in double. Extreme gates stay finite there, so the
// comparison measures only the kernel's float evaluation.
TEST(ElementwiseKernels, SwiGluMatchesTheDoubleFunctionOverTheWholeRange) {
    // Gates where e^-g is near the float limits, overflows or underflows, and ordinary ones.
    const float edges[] = {0.0f,
                           -0.0f,
                           1e-30f,
                           -1e-30f,
                           1,
                           -1,
                           10,
                           -10,
                           20,
                           -20,
                           80,
                           -80,
                           87.5f,
                           -87.5f,
                           88.7f,
                           -88.7f,
                           88.75f,
                           -88.75f,
                           89,
                           -89,
                           100,
                           -100,
                           103.9f,
                           -103.9f,
                           104.5f,
                           -104.5f,
                           150,
                           -150,
                           1e4f,
                           -1e4f,
                           1e30f,
                           -1e30f,
                           fromBits(0x00000001),
                           fromBits(0x80000001)};
    // Sizes 1, 7 and 34 end mid-vector, and 70001 is large enough to be split over the pool.
    const int64_t sizes[] = {1, 7, 16, 34, 1000, 4864, 70001};
    PathGuard guard;
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> uniform(-20.0f, 20.0f);
    for (int64_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<float> gate(size), up = randomValues(size, 2, rng);
        for (int64_t i = 0; i < size; ++i) {
            // Every third gate cycles through the 34 edge values and the rest are uniform in [-20,
            // 20]. For example, i = 105 takes edges[35 % 34] = edges[1], the negative zero; size 7
            // reaches only edges 0 to 2.
            gate[i] = i % 3 == 0 ? edges[(i / 3) % std::size(edges)] : uniform(rng);
        }
        for (KernelPath path : supportedPaths()) {
            forcePath(path);
            for (int threads : threadCounts) {
                SCOPED_TRACE(std::string(pathName(path)) + " threads " + std::to_string(threads));
                ThreadPool::shared().setThreadCount(threads);
                // Filled with NaN so an unwritten element fails the check.
                std::vector<float> out(size, NAN);
                swiGlu(gate.data(), up.data(), size, out.data());
                for (int64_t i = 0; i < size; ++i) {
                    const double g = gate[i];
                    const double expected = g / (1 + std::exp(-g)) * up[i];
                    // A few ulp; below 1e-35 (gates under -85) any tiny value or zero is right.
                    ASSERT_NEAR(out[i], expected, 8e-7 * std::fabs(expected) + 1e-35)
                        << "gate " << gate[i] << " up " << up[i];
                }
                // memcmp compares bits, so the in-place result must also match in the sign of
                // zero, which == would treat as equal.
                std::vector<float> inPlace = gate;
                swiGlu(inPlace.data(), up.data(), size, inPlace.data());
                ASSERT_EQ(0, std::memcmp(inPlace.data(), out.data(), size * sizeof(float)));
            }
        }
    }
    // The exact values at the ends of the range, and NaN.
    const float special[] = {-100, 100, -1e30f, std::numeric_limits<float>::quiet_NaN(), 0};
    // With up at one, each output is gate * sigmoid(gate) itself.
    const float ones[std::size(special)] = {1, 1, 1, 1, 1};
    for (KernelPath path : supportedPaths()) {
        SCOPED_TRACE(pathName(path));
        forcePath(path);
        float out[std::size(special)];
        swiGlu(special, ones, std::size(special), out);
        // Gates of -100 and -1e30 must yield exactly a negative zero, so the sign has to survive
        // the underflow.
        EXPECT_TRUE(out[0] == 0.0f && std::signbit(out[0])) << out[0];
        // At 100 the sigmoid rounds to 1 in float, so the product is exactly the gate.
        EXPECT_EQ(out[1], 100.0f);
        EXPECT_TRUE(out[2] == 0.0f && std::signbit(out[2])) << out[2];
        EXPECT_TRUE(std::isnan(out[3]));
        // EXPECT_EQ accepts either sign of zero here.
        EXPECT_EQ(out[4], 0.0f);
    }
}

// Within each head, element i and element i + half form a pair rotated by the row's angle for
// index i. The reference uses the same float cosines and sines in double, so only the kernel's
// arithmetic is measured.
TEST(ElementwiseKernels, RopeMatchesTheDoubleRotation) {
    struct Case {
        int64_t rows;
        int heads, headDim;
    };
    // headDim 2 gives a single pair; headDim 14 and 34 give odd half widths of 7 and 17.
    const Case cases[] = {{1, 1, 2},    {1, 14, 64},   {5, 3, 14},    {3, 2, 34},
                          {1, 16, 128}, {400, 14, 64}, {300, 8, 128}, {70, 5, 48}};
    PathGuard guard;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> angle(-100.0, 100.0);
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " heads " + std::to_string(c.heads) +
                     " dim " + std::to_string(c.headDim));
        const int half = c.headDim / 2;
        const std::vector<float> x = randomValues(c.rows * c.heads * c.headDim, 1, rng);
        // One cosine and one sine per row and pair index, shared by all heads of that row.
        std::vector<float> cosines(c.rows * half), sines(c.rows * half);
        for (size_t i = 0; i < cosines.size(); ++i) {
            const double a = angle(rng);
            cosines[i] = static_cast<float>(std::cos(a));
            sines[i] = static_cast<float>(std::sin(a));
        }
        for (KernelPath path : supportedPaths()) {
            forcePath(path);
            for (int threads : threadCounts) {
                SCOPED_TRACE(std::string(pathName(path)) + " threads " + std::to_string(threads));
                ThreadPool::shared().setThreadCount(threads);
                // rope rotates in place, so out starts as a copy of x.
                std::vector<float> out = x;
                rope(out.data(), c.rows, c.heads, c.headDim, cosines.data(), sines.data());
                for (int64_t r = 0; r < c.rows; ++r) {
                    for (int h = 0; h < c.heads; ++h) {
                        // For example, with 3 heads of 14, row 1 head 2 starts at (3 + 2) * 14 =
                        // 70.
                        const int64_t base = (r * c.heads + h) * c.headDim;
                        for (int i = 0; i < half; ++i) {
                            const double a = x[base + i], b = x[base + i + half];
                            const double cs = cosines[r * half + i], sn = sines[r * half + i];
                            // A rotated pair's magnitude never exceeds |a| + |b|, so the bound
                            // scales with the inputs.
                            const double tolerance = 3e-7 * (std::fabs(a) + std::fabs(b));
                            ASSERT_NEAR(out[base + i], a * cs - b * sn, tolerance)
                                << "row " << r << " head " << h << " element " << i;
                            ASSERT_NEAR(out[base + i + half], b * cs + a * sn, tolerance)
                                << "row " << r << " head " << h << " element " << i;
                        }
                    }
                }
            }
        }
    }
}

// Each input row is stored as halves at cache position start + row of every head. The test demands
// exact agreement with floatToHalf and that every other slot keeps its sentinel.
TEST(ElementwiseKernels, HalfStoresRoundAsTheScalarConversionAndWriteOnlyTheirPositions) {
    // Half limits, ties, subnormals, infinities and NaNs with payloads, then random bit patterns
    // and ordinary values.
    const uint32_t edgeBits[] = {
        0x00000000, 0x80000000, 0x3f800000, 0x477fe000, 0x477fefff, 0x477ff000, 0x49742400,
        0x7f800000, 0xff800000, 0x7fc00000, 0xffc00001, 0x7f800001, 0x7fbfe000, 0x7f802000,
        0x38800000, 0x33800000, 0x33000000, 0x33c00000, 0xb3c00000, 0x2edbe6ff, 0x3f801000,
        0x3f803000, 0x3f801001, 0x387fe000, 0x387ff000, 0x00000001, 0x7f7fffff, 0xff7fffff};
    // capacity is the number of positions per head; start is the first position written.
    struct Case {
        int64_t rows;
        int heads, headDim;
        int64_t capacity, start;
    };
    // Every case has start + rows no larger than capacity. {1, 2, 64, 10, 9} writes only the last
    // position, and {1000, 4, 128, 1000, 0} fills the cache exactly.
    const Case cases[] = {{1, 2, 64, 10, 9},     {3, 1, 7, 5, 2},         {2, 3, 33, 4, 0},
                          {300, 2, 64, 400, 50}, {1000, 4, 128, 1000, 0}, {5, 2, 16, 12, 3}};
    // Sentinel placed in every slot beforehand; a slot outside the written range that no longer
    // holds it was overwritten.
    constexpr uint16_t untouched = 0xabcd;
    PathGuard guard;
    std::mt19937 rng(19);
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " heads " + std::to_string(c.heads) +
                     " dim " + std::to_string(c.headDim) + " start " + std::to_string(c.start));
        std::vector<float> x(c.rows * c.heads * c.headDim);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        // The first elements come from edgeBits, so small cases such as 3 rows of one head of 7
        // use only the first 21 patterns. Later odd indices are random bit patterns, which also
        // produce NaNs, infinities and values beyond half range; even ones are scaled normals.
        for (size_t i = 0; i < x.size(); ++i) {
            if (i < std::size(edgeBits)) {
                x[i] = fromBits(edgeBits[i]);
            } else if (i % 2) {
                x[i] = fromBits(static_cast<uint32_t>(rng()));
            } else {
                x[i] = normal(rng) * 100;
            }
        }
        // Values as they come; keys in tiles, whose caches hold whole tiles.
        for (bool keys : {false, true}) {
            SCOPED_TRACE(keys ? "keys" : "values");
            // Key caches round capacity up to whole tiles. For example, with capacity 10 and a
            // tile of 4, (10 + 3) / 4 * 4 = 12.
            const int64_t capacity =
                keys ? (c.capacity + keyTile - 1) / keyTile * keyTile : c.capacity;
            // Flat index of (head, position, element): each head owns capacity * headDim halves.
            // Values are row-major within the head; keys are placed by keyIndex.
            auto at = [&](int h, int64_t p, int e) {
                return h * capacity * c.headDim +
                       (keys ? keyIndex(p, e, c.headDim) : p * c.headDim + e);
            };
            for (KernelPath path : supportedPaths()) {
                forcePath(path);
                for (int threads : threadCounts) {
                    SCOPED_TRACE(std::string(pathName(path)) + " threads " +
                                 std::to_string(threads));
                    ThreadPool::shared().setThreadCount(threads);
                    std::vector<uint16_t> cache(c.heads * capacity * c.headDim, untouched);
                    (keys ? storeKeys : storeHalves)(x.data(), c.rows, c.heads, c.headDim, capacity,
                                                     c.start, cache.data());
                    // Every slot is walked, including tile padding past c.capacity, which must
                    // also stay untouched.
                    for (int h = 0; h < c.heads; ++h) {
                        for (int64_t p = 0; p < capacity; ++p) {
                            for (int e = 0; e < c.headDim; ++e) {
                                const uint16_t stored = cache[at(h, p, e)];
                                // Maps the cache position back to the input row that should have
                                // filled it.
                                const int64_t row = p - c.start;
                                if (row < 0 || row >= c.rows) {
                                    ASSERT_EQ(stored, untouched) << "position " << p;
                                    continue;
                                }
                                const float value = x[(row * c.heads + h) * c.headDim + e];
                                // hexfloat prints the exact input value on failure.
                                ASSERT_EQ(stored, floatToHalf(value)) << std::hexfloat << value;
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace haldimere::runtime::kernels

// Products of every weight form with the kernels of every path this CPU supports, against a
// double-precision product of the dequantised weights.
#include "KernelPaths.h"
#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/Kernels.h"
#include "ModelRuntime/kernels/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

// Float sums of up to a few thousand products, in any order, stay within this fraction of the
// sum of the products' magnitudes.
constexpr double productTolerance = 2e-5;

using testing::amxChoices;
using testing::PathGuard;
using testing::supportedPaths;

uint16_t toBf16(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

// A random weight in one stored form, with its dequantised values in double. Storage starts one
// byte into its buffer so that the kernels see unaligned data, as in files that are not padded.
struct TestWeight {
    std::vector<unsigned char> data, scales, biases;
    std::vector<double> dense; // [rows][cols]
    // Quantised: the part of each weight that multiplies the rounded input, scale x code.
    std::vector<double> scaled;
    WeightView view;
};

struct Form {
    const char* name;
    int bits;
    DType type; // element type, or the scales' type when quantised
    int groupSize;
};

template <typename T> void putAt(std::vector<unsigned char>& buffer, size_t index, T value) {
    std::memcpy(buffer.data() + 1 + index * sizeof(T), &value, sizeof(T));
}

TestWeight makeWeight(const Form& form, int64_t rows, int64_t cols, std::mt19937& rng) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    TestWeight w;
    w.dense.resize(rows * cols);
    w.scaled.resize(rows * cols);
    if (form.bits == 0) {
        const size_t size = form.type == DType::f32 ? 4 : 2;
        w.data.assign(1 + rows * cols * size, 0);
        for (int64_t i = 0; i < rows * cols; ++i) {
            const float value = uniform(rng);
            if (form.type == DType::f32) {
                putAt(w.data, i, value);
                w.dense[i] = value;
            } else if (form.type == DType::f16) {
                putAt(w.data, i, floatToHalf(value));
                w.dense[i] = halfToFloat(floatToHalf(value));
            } else {
                putAt(w.data, i, toBf16(value));
                w.dense[i] = bf16ToFloat(toBf16(value));
            }
        }
    } else {
        const int64_t groups = cols / form.groupSize;
        const size_t scaleSize = form.type == DType::f32 ? 4 : 2;
        w.data.assign(1 + rows * cols * form.bits / 8, 0);
        w.scales.assign(1 + rows * groups * scaleSize, 0);
        w.biases.assign(1 + rows * groups * scaleSize, 0);
        std::uniform_int_distribution<int> level(0, (1 << form.bits) - 1);
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t g = 0; g < groups; ++g) {
                // Scales can be negative in real files.
                float scale = uniform(rng) * 0.1f, bias = uniform(rng);
                const size_t index = r * groups + g;
                if (form.type == DType::f32) {
                    putAt(w.scales, index, scale);
                    putAt(w.biases, index, bias);
                } else if (form.type == DType::f16) {
                    putAt(w.scales, index, floatToHalf(scale));
                    putAt(w.biases, index, floatToHalf(bias));
                    scale = halfToFloat(floatToHalf(scale));
                    bias = halfToFloat(floatToHalf(bias));
                } else {
                    putAt(w.scales, index, toBf16(scale));
                    putAt(w.biases, index, toBf16(bias));
                    scale = bf16ToFloat(toBf16(scale));
                    bias = bf16ToFloat(toBf16(bias));
                }
                for (int64_t k = g * form.groupSize; k < (g + 1) * form.groupSize; ++k) {
                    const int q = level(rng);
                    const int64_t bit = (r * cols + k) * form.bits;
                    w.data[1 + bit / 8] |= static_cast<unsigned char>(q << (bit % 8));
                    w.dense[r * cols + k] = static_cast<double>(scale) * q + bias;
                    w.scaled[r * cols + k] = static_cast<double>(scale) * q;
                }
            }
        }
    }
    w.view.type = form.bits ? DType::f32 : form.type;
    w.view.bits = form.bits;
    w.view.groupSize = form.bits ? form.groupSize : 0;
    w.view.data = w.data.data() + 1;
    w.view.scales = form.bits ? w.scales.data() + 1 : nullptr;
    w.view.biases = form.bits ? w.biases.data() + 1 : nullptr;
    w.view.scaleType = form.type;
    w.view.rows = rows;
    w.view.cols = cols;
    return w;
}

const Form productForms[] = {
    {"f32", 0, DType::f32, 0},           {"f16", 0, DType::f16, 0},
    {"bf16", 0, DType::bf16, 0},         {"q4 g32 bf16", 4, DType::bf16, 32},
    {"q4 g64 bf16", 4, DType::bf16, 64}, {"q4 g128 f16", 4, DType::f16, 128},
    {"q8 g64 bf16", 8, DType::bf16, 64}, {"q8 g32 f16", 8, DType::f16, 32},
    {"q4 g64 f32", 4, DType::f32, 64},   {"q8 g128 f32", 8, DType::f32, 128},
};

struct Shape {
    int64_t rows, cols, tokens;
};

// Odd row counts and token counts around the kernels' block sizes; quantised rows whose last
// groups do not fill a whole block of the decode kernel (96, 160, 192, 320 columns); plain weights
// also get column counts that no vector width divides, and rows long enough for the decode kernel
// to take several at once. The prefill product with 4,864 columns of 260 tokens takes its columns
// in chunks.
const Shape productShapes[] = {
    {1, 128, 1},    {7, 256, 1},   {45, 384, 3},   {130, 640, 1}, {61, 128, 17},   {100, 256, 40},
    {13, 1024, 33}, {96, 896, 64}, {50, 128, 200}, {7, 96, 1},    {11, 160, 2},    {9, 192, 1},
    {6, 320, 3},    {7, 64, 1},    {5, 64, 3},     {9, 1088, 1},  {19, 4864, 260},
};
const Shape plainOnlyShapes[] = {{5, 1, 1},    {9, 13, 2},    {33, 171, 1}, {70, 77, 40},
                                 {3, 37, 100}, {13, 6161, 1}, {8, 6208, 2}};

// The steps quantised products round each group of the input to, against the group's largest
// magnitude: 16-bit steps for the decode kernel (a few tokens, 4- and 8-bit weights), signed bytes
// for the integer prefill of 4- and 8-bit weights (from 16 tokens on, where the processor's byte
// products multiply them with the weights' codes). Only the scale x code part of a weight meets the
// rounded input; the biases meet the group's exact sum. The error of a product is then at most half
// a step of each group's largest magnitude times the sum of that part's magnitudes. Measured over
// the shapes below, the byte rounding's error reached a third of that bound at most, and 1-5e-4 of
// the sum of the products' magnitudes on average (the elements' errors partly cancel).
constexpr double decodeInputSteps = 32767, prefillInputSteps = 127;
// From as many tokens on, BF16 products round the input to BF16 (where the processor multiplies
// BF16 pairs, and in the scalar twin): each element moves by at most 2^-8 of itself (BF16 keeps 8
// significant bits), so a product by at most 2^-8 of the sum of its terms' magnitudes. Measured
// over the shapes below, the error reached a third of that bound (in rows of a dozen columns) and
// 3e-5 of that sum on average.
constexpr double bf16InputRounding = 1.0 / 256;
constexpr int64_t tiledPrefillTokens = 16;

// Row r of w times x in double precision, and how far the kernels may stray from it: float sums
// in any order, and for 4-bit weights the rounding of each group of the input.
struct Expected {
    double value = 0, bound = 1e-6;
};

Expected expectedProduct(const Form& form, const TestWeight& w, int64_t r, const float* x,
                         int64_t tokens) {
    const int64_t cols = w.view.cols;
    Expected e;
    for (int64_t k = 0; k < cols; ++k) {
        const double term = w.dense[r * cols + k] * x[k];
        e.value += term;
        e.bound += productTolerance * std::fabs(term);
    }
    const bool prefill = tokens >= tiledPrefillTokens;
    for (int64_t k = 0; prefill && form.bits == 0 && form.type == DType::bf16 && k < cols; ++k)
        e.bound += bf16InputRounding * std::fabs(w.dense[r * cols + k] * x[k]);
    const double steps = prefill ? prefillInputSteps : decodeInputSteps;
    for (int64_t g = 0; form.bits != 0 && g < cols / form.groupSize; ++g) {
        double largest = 0, weights = 0;
        for (int64_t k = g * form.groupSize; k < (g + 1) * form.groupSize; ++k) {
            largest = std::max(largest, std::fabs(double{x[k]}));
            weights += std::fabs(w.scaled[r * cols + k]);
        }
        e.bound += 0.5 / steps * largest * weights;
    }
    return e;
}

void checkProduct(const Form& form, const Shape& shape, std::mt19937& rng) {
    SCOPED_TRACE(std::string(form.name) + " rows " + std::to_string(shape.rows) + " cols " +
                 std::to_string(shape.cols) + " tokens " + std::to_string(shape.tokens));
    const TestWeight w = makeWeight(form, shape.rows, shape.cols, rng);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(shape.tokens * shape.cols);
    for (float& value : x)
        value = normal(rng);

    const PackedMatrix packed = PackedMatrix::pack(w.view);
    // BF16 weights with and without the pair products (taken on the paths that have them, and in
    // the scalar twin), whichever the CPU would choose.
    std::vector<bool> pairChoices = {false};
    if (form.bits == 0 && form.type == DType::bf16) pairChoices.push_back(true);
    for (KernelPath path : supportedPaths()) {
        for (bool amx : amxChoices(path)) {
            for (bool pairs : pairChoices) {
                // The tile units take BF16 weights with or without the vector pair products.
                if (amx && pairs) continue;
                SCOPED_TRACE(std::string(pathName(path)) + (pairs ? " with BF16 pairs" : "") +
                             (amx ? " with tiles" : ""));
                forcePath(path);
                setBf16PairProducts(pairs);
                setAmxTiles(amx);
                // Outputs start on a cache line, as the runtime's do (kernels may write whole
                // lines of them differently).
                std::vector<float> storage(shape.tokens * shape.rows + 16, NAN);
                float* y = storage.data() +
                           (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) / 4 % 16;
                matmul(packed, x.data(), shape.tokens, y);
                for (int64_t t = 0; t < shape.tokens; ++t) {
                    for (int64_t r = 0; r < shape.rows; ++r) {
                        const Expected expected =
                            expectedProduct(form, w, r, x.data() + t * shape.cols, shape.tokens);
                        ASSERT_NEAR(y[t * shape.rows + r], expected.value, expected.bound)
                            << "token " << t << " row " << r;
                    }
                }
            }
        }
    }
}

TEST(KernelProducts, MatchTheDequantisedProductOnEveryPath) {
    PathGuard guard;
    std::mt19937 rng(7);
    for (int threads : {1, 3}) {
        ThreadPool::shared().setThreadCount(threads);
        SCOPED_TRACE("threads " + std::to_string(threads));
        for (const Form& form : productForms) {
            for (const Shape& shape : productShapes) {
                if (form.bits && shape.cols % form.groupSize) continue;
                checkProduct(form, shape, rng);
            }
            if (form.bits == 0) {
                for (const Shape& shape : plainOnlyShapes)
                    checkProduct(form, shape, rng);
            }
        }
    }
}

// Quantised products round each group of the input to steps of the group's largest magnitude
// (16-bit in decode, bytes in the integer prefill): with an outlier in a group, the others
// lose precision, but only within that bound. All-zero groups, a group of tiny values and a group
// with a huge outlier, for one token and for a prefill of several (each token scaled differently);
// the 20 groups of 32 fill one super-block of groups and part of another, the 10 of 64 part of one.
TEST(KernelProducts, QuantisedProductsStayWithinTheirInputRoundingWhenGroupsAreUneven) {
    PathGuard guard;
    std::mt19937 rng(5);
    const Form forms[] = {{"q4 g32 bf16", 4, DType::bf16, 32},
                          {"q8 g32 f16", 8, DType::f16, 32},
                          {"q8 g64 bf16", 8, DType::bf16, 64}};
    const int64_t rows = 9, cols = 640;
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const Form& form : forms)
        for (int64_t tokens : {int64_t{1}, int64_t{21}}) {
            SCOPED_TRACE(form.name);
            const TestWeight w = makeWeight(form, rows, cols, rng);
            const PackedMatrix packed = PackedMatrix::pack(w.view);
            std::vector<float> x(tokens * cols);
            for (int64_t t = 0; t < tokens; ++t) {
                float* row = x.data() + t * cols;
                for (int64_t k = 0; k < cols; ++k) {
                    const int64_t g = k / form.groupSize;
                    row[k] = g == 1 ? 0.0f : g == 2 ? normal(rng) * 1e-30f : normal(rng) * (1 + t);
                }
                row[3 * form.groupSize + 5] = 4000.0f;
                row[7 * form.groupSize] = -2500.0f;
            }
            for (KernelPath path : supportedPaths()) {
                for (bool amx : amxChoices(path)) {
                    SCOPED_TRACE(std::string(pathName(path)) + (amx ? " with tiles" : "") +
                                 " tokens " + std::to_string(tokens));
                    forcePath(path);
                    setAmxTiles(amx);
                    std::vector<float> y(tokens * rows, NAN);
                    matmul(packed, x.data(), tokens, y.data());
                    for (int64_t t = 0; t < tokens; ++t) {
                        for (int64_t r = 0; r < rows; ++r) {
                            const Expected expected =
                                expectedProduct(form, w, r, x.data() + t * cols, tokens);
                            ASSERT_NEAR(y[t * rows + r], expected.value, expected.bound)
                                << "token " << t << " row " << r;
                        }
                    }
                }
            }
        }
}

TEST(KernelProducts, RowReadsThePackedCopyAndBytesCountWhatAProductReads) {
    std::mt19937 rng(3);
    struct Case {
        Form form;
        int64_t rows, cols;
        size_t bytes;
    };
    const Case cases[] = {
        {{"f32", 0, DType::f32, 0}, 3, 5, 3 * 5 * 4},
        {{"bf16", 0, DType::bf16, 0}, 4, 7, 4 * 7 * 2},
        {{"q4 g64 bf16", 4, DType::bf16, 64}, 5, 128, 5 * 64 + 2 * 5 * 2 * 2},
        {{"q8 g32 f32", 8, DType::f32, 32}, 2, 64, 2 * 64 + 2 * 2 * 2 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form.name);
        TestWeight w = makeWeight(c.form, c.rows, c.cols, rng);
        const PackedMatrix packed = PackedMatrix::pack(w.view);
        // Every weight is copied, so a loader can let the file's pages go.
        for (auto* buffer : {&w.data, &w.scales, &w.biases})
            std::fill(buffer->begin(), buffer->end(), 0xff);
        EXPECT_EQ(packed.rows(), c.rows);
        EXPECT_EQ(packed.cols(), c.cols);
        EXPECT_EQ(packed.bytes(), c.bytes);
        std::vector<float> row(c.cols);
        for (int64_t r = 0; r < c.rows; ++r) {
            packed.row(r, row.data());
            for (int64_t k = 0; k < c.cols; ++k) {
                ASSERT_NEAR(row[k], w.dense[r * c.cols + k], 1e-6 * (1 + std::fabs(row[k])))
                    << "row " << r << " col " << k;
            }
        }
    }
}

} // namespace
} // namespace haldimere::runtime::kernels

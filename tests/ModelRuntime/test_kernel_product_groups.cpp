// Several products of one input run together (a layer's q, k and v; gate and up), on every path
// this CPU supports: each output against a double-precision product of its dequantised weight;
// and the gather of many rows (the embedding lookup of a prompt). A decode step's phases give
// exactly what the same products give one call at a time.
#include "KernelPaths.h"
#include "ModelRuntime/kernels/DecodeStep.h"
#include "ModelRuntime/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

using testing::amxChoices;
using testing::PathGuard;
using testing::supportedPaths;

constexpr double productTolerance = 2e-5;
// From this many tokens on, products of 4-bit or of 8-bit weights (all of one group size) round
// each group of each token to signed bytes against its largest magnitude: a product may then move
// by half a step of each group's largest magnitude times the sum of the magnitudes of scale x
// code, which is at most those of weight plus bias (see test_kernel_products.cpp for the measured
// error).
// BF16 products round the tokens to BF16 from as many tokens on: at most 2^-9 of each term.
constexpr int64_t tiledPrefillTokens = 16;
constexpr double prefillInputSteps = 127;
constexpr double bf16InputRounding = 1.0 / 512;

// A weight of random stored bytes: plain BF16, or 4- or 8-bit with BF16 scales and biases.
struct RandomWeight {
    std::vector<uint16_t> data, scales, biases;
    PackedMatrix matrix;
};

uint16_t plausibleBf16(std::mt19937& rng) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const float value = uniform(rng) * 0.1f;
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return static_cast<uint16_t>(bits >> 16);
}

RandomWeight makeWeight(int bits, int groupSize, int64_t rows, int64_t cols, std::mt19937& rng) {
    RandomWeight w;
    WeightView view;
    view.bits = bits;
    view.rows = rows;
    view.cols = cols;
    if (bits == 0) {
        view.type = DType::bf16;
        w.data.resize(rows * cols);
        for (uint16_t& value : w.data)
            value = plausibleBf16(rng);
    } else {
        view.groupSize = groupSize;
        view.scaleType = DType::bf16;
        w.data.resize(rows * cols * bits / 16);
        for (uint16_t& value : w.data)
            value = static_cast<uint16_t>(rng());
        w.scales.resize(rows * cols / groupSize);
        w.biases.resize(rows * cols / groupSize);
        for (uint16_t& value : w.scales)
            value = plausibleBf16(rng);
        for (uint16_t& value : w.biases)
            value = plausibleBf16(rng);
        view.scales = w.scales.data();
        view.biases = w.biases.data();
    }
    view.data = w.data.data();
    w.matrix = PackedMatrix::pack(view);
    return w;
}

TEST(KernelProductGroups, EachOutputIsItsOwnProduct) {
    struct Layer {
        int bits, groupSize;
        int64_t rows;
    };
    struct Case {
        const char* name;
        int64_t cols;
        std::vector<Layer> layers;
    };
    // Shapes of q, k and v or gate and up; a group whose weights differ in form; single rows.
    const Case cases[] = {
        {"q k v 4-bit", 256, {{4, 64, 224}, {4, 64, 32}, {4, 64, 32}}},
        {"gate up bf16", 128, {{0, 0, 300}, {0, 0, 300}}},
        {"gate up 8-bit", 384, {{8, 128, 70}, {8, 128, 70}}},
        {"mixed forms", 128, {{4, 64, 50}, {8, 32, 7}, {0, 0, 61}, {4, 32, 5}}},
        {"single rows", 64, {{4, 64, 1}, {0, 0, 1}, {8, 64, 1}}},
    };
    PathGuard guard;
    std::mt19937 rng(23);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RandomWeight> weights;
        for (const Layer& layer : c.layers) {
            weights.push_back(makeWeight(layer.bits, layer.groupSize, layer.rows, c.cols, rng));
        }
        for (int64_t tokens : {1, 3, 40}) {
            std::vector<float> x(tokens * c.cols);
            for (float& value : x)
                value = normal(rng);
            for (KernelPath path : supportedPaths()) {
                for (bool amx : amxChoices(path))
                    for (int threads : {1, 3}) {
                        forcePath(path);
                        setAmxTiles(amx);
                        SCOPED_TRACE(std::string(pathName(path)) + (amx ? " with tiles" : "") +
                                     " threads " + std::to_string(threads) + " tokens " +
                                     std::to_string(tokens));
                        ThreadPool::shared().setThreadCount(threads);
                        std::vector<std::vector<float>> outputs;
                        std::vector<Product> products;
                        for (const RandomWeight& w : weights) {
                            outputs.emplace_back(tokens * w.matrix.rows(), NAN);
                        }
                        for (size_t i = 0; i < weights.size(); ++i) {
                            products.push_back({&weights[i].matrix, outputs[i].data()});
                        }
                        matmul(products, x.data(), tokens);
                        auto all = [&](int bits) {
                            return tokens >= tiledPrefillTokens &&
                                   std::all_of(c.layers.begin(), c.layers.end(),
                                               [&](const Layer& layer) {
                                                   return layer.bits == bits &&
                                                          layer.groupSize == c.layers[0].groupSize;
                                               });
                        };
                        const bool byteInputs = all(4) || all(8), bf16Inputs = all(0);
                        for (size_t i = 0; i < weights.size(); ++i) {
                            const PackedMatrix& matrix = weights[i].matrix;
                            std::vector<float> row(c.cols);
                            for (int64_t r = 0; r < matrix.rows(); ++r) {
                                matrix.row(r, row.data());
                                const WeightView& view = matrix.view();
                                const bool bytes = byteInputs;
                                for (int64_t t = 0; t < tokens; ++t) {
                                    const float* xt = x.data() + t * c.cols;
                                    double expected = 0, magnitude = 0, rounding = 0;
                                    for (int64_t k = 0; k < c.cols; ++k) {
                                        expected += double(row[k]) * xt[k];
                                        magnitude += std::fabs(double(row[k]) * xt[k]);
                                    }
                                    for (int64_t g = 0; bytes && g < c.cols / view.groupSize; ++g) {
                                        const double bias = std::fabs(bf16ToFloat(
                                            weights[i].biases[r * (c.cols / view.groupSize) + g]));
                                        double largest = 0, sizes = 0;
                                        for (int64_t k = g * view.groupSize;
                                             k < (g + 1) * view.groupSize; ++k) {
                                            largest = std::max(largest, std::fabs(double(xt[k])));
                                            sizes += std::fabs(double(row[k])) + bias;
                                        }
                                        rounding += 0.5 / prefillInputSteps * largest * sizes;
                                    }
                                    if (bf16Inputs) rounding += bf16InputRounding * magnitude;
                                    ASSERT_NEAR(outputs[i][t * matrix.rows() + r], expected,
                                                productTolerance * magnitude + rounding + 1e-6)
                                        << "product " << i << " row " << r << " token " << t;
                                }
                            }
                        }
                    }
            }
        }
    }
}

TEST(KernelProductGroups, ADecodeStepGivesWhatItsProductsGiveOneByOne) {
    // 2,112 columns: 33 groups of 64, so the 4-bit input is prepared by the threads in whole
    // super-blocks of 16 groups and the last, partial one pads its lanes; one phase mixes forms.
    constexpr int64_t cols = 2112;
    PathGuard guard;
    std::mt19937 rng(31);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const RandomWeight a = makeWeight(4, 64, 100, cols, rng), b = makeWeight(8, 32, 30, cols, rng),
                       c = makeWeight(0, 0, 20, cols, rng), d = makeWeight(4, 32, 40, 64, rng);
    std::vector<float> x(cols);
    for (float& value : x)
        value = normal(rng);
    // The step's input: x halved and shifted, range by range; then a product of a's first 64
    // outputs, after serial work that scales them.
    std::vector<float> shifted(x);
    for (float& value : shifted)
        value = value * 0.5f + 1.0f;
    for (KernelPath path : supportedPaths()) {
        forcePath(path);
        std::vector<float> ya(100), yb(30), yc(20), yd(40);
        const Product first[] = {
            {&a.matrix, ya.data()}, {&b.matrix, yb.data()}, {&c.matrix, yc.data()}};
        matmul(first, shifted.data(), 1);
        for (int64_t k = 0; k < 64; ++k)
            ya[k] *= 2;
        matmul(d.matrix, ya.data(), 1, yd.data());
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(pathName(path)) + " threads " + std::to_string(threads));
            ThreadPool::shared().setThreadCount(threads);
            std::vector<float> input(x), sa(100, NAN), sb(30, NAN), sc(20, NAN), sd(40, NAN);
            const std::function<void(int64_t, int64_t, int64_t)> shift =
                [&](int64_t offset, int64_t begin, int64_t end) {
                    for (int64_t k = begin; k < end; ++k)
                        input[k] = input[k] * 0.5f + static_cast<float>(offset);
                };
            const std::function<void(int64_t)> scale = [&](int64_t factor) {
                for (int64_t k = 0; k < 64; ++k)
                    sa[k] *= static_cast<float>(factor);
            };
            DecodeStep step;
            const Product stepFirst[] = {
                {&a.matrix, sa.data()}, {&b.matrix, sb.data()}, {&c.matrix, sc.data()}};
            step.products(stepFirst, input.data(), {&shift, 1, 1});
            step.serial(scale, 2);
            const Product stepSecond[] = {{&d.matrix, sd.data()}};
            step.products(stepSecond, sa.data());
            step.run();
            EXPECT_EQ(0, std::memcmp(sa.data(), ya.data(), sizeof(float) * ya.size()));
            EXPECT_EQ(0, std::memcmp(sb.data(), yb.data(), sizeof(float) * yb.size()));
            EXPECT_EQ(0, std::memcmp(sc.data(), yc.data(), sizeof(float) * yc.size()));
            EXPECT_EQ(0, std::memcmp(sd.data(), yd.data(), sizeof(float) * yd.size()));
        }
    }
}

TEST(KernelProductGroups, RowsGatherTheDequantisedRowsOfTheIds) {
    PathGuard guard;
    std::mt19937 rng(29);
    const RandomWeight w = makeWeight(4, 64, 500, 896, rng);
    // Enough ids for several threads, repeats included.
    std::vector<int> ids(300);
    for (int& id : ids)
        id = static_cast<int>(rng() % 500);
    for (int threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ThreadPool::shared().setThreadCount(threads);
        for (int64_t count : {int64_t{1}, int64_t{300}}) {
            std::vector<float> gathered(count * 896, NAN), row(896);
            w.matrix.rows(ids.data(), count, gathered.data());
            for (int64_t i = 0; i < count; ++i) {
                w.matrix.row(ids[i], row.data());
                ASSERT_EQ(0,
                          std::memcmp(row.data(), gathered.data() + i * 896, 896 * sizeof(float)))
                    << "id " << ids[i] << " at " << i;
            }
        }
    }
}

} // namespace
} // namespace haldimere::runtime::kernels

// The byte form of stored chunk vectors: little-endian single-precision values without a header.
#include "HaldimereCore/store/Embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace haldimere {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Vectors, EncodeWritesLittleEndianSinglePrecision) {
    EXPECT_EQ(Vectors::encode({}), Bytes{});
    // Each float is four bytes with the least significant first, so 1.0f ends in 0x3f and -2.5f in
    // 0xc0; two values make eight bytes with no length prefix.
    EXPECT_EQ(Vectors::encode({1.0f, -2.5f}),
              (Bytes{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
}

// decode keeps only whole four-byte groups: 3 bytes give no value, and 10 bytes give two values
// with the last 2 bytes dropped.
TEST(Vectors, DecodeReadsWholeValuesAndIgnoresTrailingBytes) {
    const struct {
        Bytes bytes;
        std::vector<float> values;
    } cases[] = {
        {{}, {}},
        {{0x00}, {}},
        {{0x00, 0x00, 0x80}, {}},
        {{0x00, 0x00, 0x80, 0x3f}, {1.0f}},
        {{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0, 0x01, 0x02}, {1.0f, -2.5f}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vectors::decode(c.bytes), c.values) << c.bytes.size() << " bytes";
    }
}

TEST(Vectors, RoundTripKeepsEveryValueExactly) {
    const std::vector<float> values = {0.0f,
                                       -0.0f,
                                       0.42f,
                                       std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::max(),
                                       -std::numeric_limits<float>::infinity(),
                                       1.0f / 3.0f};
    const std::vector<float> back = Vectors::decode(Vectors::encode(values));
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The sign is checked on its own because -0.0f compares equal to 0.0f, so EXPECT_EQ alone
        // would not catch a lost sign.
        EXPECT_EQ(std::signbit(back[i]), std::signbit(values[i])) << i;
        EXPECT_EQ(back[i], values[i]) << i;
    }
}

} // namespace
} // namespace haldimere

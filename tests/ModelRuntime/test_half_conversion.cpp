// The half-precision conversions against known bit patterns, including rounding, subnormals,
// infinities and NaN.
#include "ModelRuntime/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace haldimere::runtime::kernels {
namespace {

float fromBits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

TEST(HalfConversion, RoundsToNearestEvenAndKeepsSpecialValues) {
    struct Case {
        float value;
        uint16_t half;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {65504.0f, 0x7bff}, // largest half
        {65520.0f, 0x7c00}, // rounds up to infinity
        {1e6f, 0x7c00},
        {std::numeric_limits<float>::infinity(), 0x7c00},
        {-std::numeric_limits<float>::infinity(), 0xfc00},
        {6.103515625e-05f, 0x0400},        // smallest normal
        {5.960464477539063e-08f, 0x0001},  // smallest subnormal
        {2.9802322387695312e-08f, 0x0000}, // half of it: ties to even, zero
        {8.940696716308594e-08f, 0x0002},  // 1.5 subnormal steps: ties to even, two
        {1e-10f, 0x0000},
        {fromBits(0x3f801000), 0x3c00}, // 1 + half an ulp: ties to even, down
        {fromBits(0x3f803000), 0x3c02}, // 1 + 1.5 ulp: ties to even, up
        {fromBits(0x3f801001), 0x3c01}, // just over half an ulp: up
        {0.333333343f, 0x3555},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    }
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(HalfConversion, EveryHalfSurvivesTheRoundTrip) {
    for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
        const auto half = static_cast<uint16_t>(bits);
        const float value = halfToFloat(half);
        if (std::isnan(value)) {
            EXPECT_EQ(half & 0x7c00, 0x7c00);
            continue;
        }
        ASSERT_EQ(floatToHalf(value), half) << std::hex << bits;
    }
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(halfToFloat(0x3555), 0.333251953125f);
    EXPECT_EQ(bf16ToFloat(0x3f80), 1.0f);
    EXPECT_EQ(bf16ToFloat(0xc0a0), -5.0f);
}

} // namespace
} // namespace haldimere::runtime::kernels

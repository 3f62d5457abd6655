// Vector operations of the AVX2 path (8 floats), for SimdKernels.inc. Include only from
// Kernels_avx2.cpp and Kernels_avx2vnni.cpp: everything here is compiled for AVX2, FMA and F16C,
// and the byte products for AVX-VNNI where that is on too.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace haldimere::runtime::kernels {
namespace {

struct Simd {
    static constexpr int W = 8;
    static constexpr int gemmRowTile = 6;      // 6 rows x 2 vectors of tokens: 12 of 16 registers
    static constexpr int decodeRowTile = 4;    // 4-bit rows per decode step: a block of rows
    static constexpr int nibbleTokenTile = 2;  // 4-bit prefill tokens: 4 rows x 2 sums in registers
    static constexpr int attentionRowTile = 4; // query rows attended together: 8 sums in registers
    using V = __m256;
    using I = __m256i;

    static V zero() { return _mm256_setzero_ps(); }
    static V set1(float v) { return _mm256_set1_ps(v); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    static V abs(V v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
    static I roundToInt(V v) { return _mm256_cvtps_epi32(v); } // to nearest, ties to even
    static void storeInt(int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static float hsum(V v) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    // out[0..3] = the sums of a, b, c and d.
    static void hsum4(V a, V b, V c, V d, float* out) {
        const __m256 sums = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
        _mm_storeu_ps(out,
                      _mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1)));
    }
    static bool anyGreater(V v, float x) {
        return _mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_set1_ps(x), _CMP_GT_OQ)) != 0;
    }
    static float hmax(V v) {
        __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_max_ps(s, _mm_movehl_ps(s, s));
        s = _mm_max_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    // W unsigned bytes widened to 32-bit lanes.
    static I loadBytes(const uint8_t* p) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static I low4(I v) { return _mm256_and_si256(v, _mm256_set1_epi32(15)); }
    static I high4(I v) { return _mm256_srli_epi32(v, 4); }
    static V toFloat(I v) { return _mm256_cvtepi32_ps(v); }
    // W packed words of 8 nibbles; of 16-bit lanes for nibbles16.
    static I loadWords(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    // The first count (1..W) words; nothing past them is read.
    static I loadWords(const void* p, int count) {
        if (count == 8) return loadWords(p);
        const I lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return _mm256_maskload_epi32(static_cast<const int*>(p),
                                     _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lanes));
    }
    static I zeroInt() { return _mm256_setzero_si256(); }
    // The nibble at bit S of each 16-bit lane, as a 16-bit integer.
    template <int S> static I nibbles16(I words) {
        if constexpr (S == 12) {
            return _mm256_srli_epi16(words, 12);
        } else {
            return _mm256_and_si256(S ? _mm256_srli_epi16(words, S) : words, _mm256_set1_epi16(15));
        }
    }
    // The byte at bit S (0 or 8) of each 16-bit lane, as a 16-bit integer.
    template <int S> static I bytes16(I words) {
        if constexpr (S == 8) return _mm256_srli_epi16(words, 8);
        return _mm256_and_si256(words, _mm256_set1_epi16(255));
    }
    // 32-bit lane m: a[2m] b[2m] + a[2m+1] b[2m+1] of 16-bit integers.
    static I multiplyPairs(I a, I b) { return _mm256_madd_epi16(a, b); }
#if defined(__AVXVNNI__)
    // As on the AVX-512 path (see there), W lanes at a time.
    static constexpr bool byteProducts = true;
    static I lowNibbleBytes(I words) {
        return _mm256_and_si256(words, _mm256_set1_epi8(15));
    }
    static I highNibbleBytes(I words) {
        return _mm256_and_si256(_mm256_srli_epi16(words, 4), _mm256_set1_epi8(15));
    }
    static I addByteProducts(I acc, I u, I s) {
        asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(u), "xm"(s));
        return acc;
    }
    static I shiftLeft8(I v) {
        return _mm256_slli_epi32(v, 8);
    }
    // Unsigned bytes b as the signed bytes b - 128.
    static I signedBytes(I v) {
        return _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80)));
    }
#else
    static constexpr bool byteProducts = false; // 4-bit products in 16-bit lanes
#endif
    static I addInt(I a, I b) {
        return _mm256_add_epi32(a, b);
    }
    static V loadF16(const uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static V loadBf16(const uint16_t* p) {
        const __m256i wide =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
    }
    // Interleaves even lanes a and odd lanes b into two vectors in element order.
    static void interleave(V a, V b, V& first, V& second) {
        const V lo = _mm256_unpacklo_ps(a, b), hi = _mm256_unpackhi_ps(a, b);
        first = _mm256_permute2f128_ps(lo, hi, 0x20);
        second = _mm256_permute2f128_ps(lo, hi, 0x31);
    }
    // The in-lane steps of transpose (SimdKernels.inc): pairs of rows interleaved, then
    // four-element groups picked by imm, within each 128-bit lane.
    static V unpackLow(V a, V b) {
        return _mm256_unpacklo_ps(a, b);
    }
    static V unpackHigh(V a, V b) {
        return _mm256_unpackhi_ps(a, b);
    }
    template <int imm> static V shuffle(V a, V b) {
        return _mm256_shuffle_ps(a, b, imm);
    }
    // The last step of transpose: rows i and i + 4 trade their upper and lower 128-bit lanes.
    static void transposeLanes(V* r) {
        V t[W];
        for (int i = 0; i < 4; ++i) {
            t[i] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x20);
            t[i + 4] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x31);
        }
        for (int i = 0; i < W; ++i)
            r[i] = t[i];
    }
    // Lanes at or past count become value.
    static V maskFrom(V v, int count, float value) {
        const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256 keep =
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(count), index));
        return _mm256_blendv_ps(_mm256_set1_ps(value), v, keep);
    }
    // 2^n for integral-valued n in the normal range.
    static V pow2(V n) {
        const I bits =
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
        return _mm256_castsi256_ps(bits);
    }
    // v x 2^n for whole n (-126 <= n <= 127).
    static V scaleByPow2(V v, V n) {
        return mul(v, pow2(n));
    }
    static V roundNearest(V v) {
        return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    static float halfToFloat(uint16_t h) {
        return _cvtsh_ss(h);
    }
    static V min(V a, V b) {
        return _mm256_min_ps(a, b);
    }
    static V div(V a, V b) {
        return _mm256_div_ps(a, b);
    }
    // W halves, rounded to nearest even (overflow gives infinity, NaN stays NaN).
    static void storeF16(uint16_t* p, V v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
};

} // namespace
} // namespace haldimere::runtime::kernels

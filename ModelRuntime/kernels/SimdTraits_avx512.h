// Vector operations of the AVX-512 path (16 floats), for SimdKernels.inc. Include only from
// Kernels_avx512.cpp: everything here is compiled for AVX-512 F/BW/VL/DQ and VNNI.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace haldimere::runtime::kernels {
namespace {

struct Simd {
    static constexpr int W = 16;
    static constexpr int gemmRowTile = 12;     // 12 rows x 2 vectors of tokens: 24 of 32 registers
    static constexpr int decodeRowTile = 4;    // 4-bit rows per decode step
    static constexpr int nibbleTokenTile = 4;  // 4-bit prefill tokens: 4 rows x 4 sums in registers
    static constexpr int attentionRowTile = 8; // query rows attended together: 16 sums in registers
    using V = __m512;
    using I = __m512i;

    static V zero() { return _mm512_setzero_ps(); }
    static V set1(float v) { return _mm512_set1_ps(v); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V max(V a, V b) { return _mm512_max_ps(a, b); }
    static V abs(V v) { return _mm512_abs_ps(v); }
    static I roundToInt(V v) { return _mm512_cvtps_epi32(v); } // to nearest, ties to even
    static void storeInt(int32_t* p, I v) { _mm512_storeu_si512(p, v); }
    static float hsum(V v) { return _mm512_reduce_add_ps(v); }
    static float hmax(V v) { return _mm512_reduce_max_ps(v); }
    static bool anyGreater(V v, float x) {
        return _mm512_cmp_ps_mask(v, _mm512_set1_ps(x), _CMP_GT_OQ) != 0;
    }
    // out[0..3] = the sums of a, b, c and d.
    static void hsum4(V a, V b, V c, V d, float* out) {
        auto half = [](V v) {
            return _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
        };
        const __m256 sums =
            _mm256_hadd_ps(_mm256_hadd_ps(half(a), half(b)), _mm256_hadd_ps(half(c), half(d)));
        _mm_storeu_ps(out,
                      _mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1)));
    }
    static I loadBytes(const uint8_t* p) {
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static I low4(I v) { return _mm512_and_si512(v, _mm512_set1_epi32(15)); }
    static I high4(I v) { return _mm512_srli_epi32(v, 4); }
    static V toFloat(I v) { return _mm512_cvtepi32_ps(v); }
    // W packed words of 8 nibbles; of 16-bit lanes for nibbles16.
    static I loadWords(const void* p) { return _mm512_loadu_si512(p); }
    // The first count (1..W) words; nothing past them is read.
    static I loadWords(const void* p, int count) {
        if (count == 16) return loadWords(p);
        return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << count) - 1), p);
    }
    // The nibble at bit S of each 16-bit lane, as a 16-bit integer.
    template <int S> static I nibbles16(I words) {
        if constexpr (S == 12) {
            return _mm512_srli_epi16(words, 12);
        } else {
            return _mm512_and_si512(S ? _mm512_srli_epi16(words, S) : words, _mm512_set1_epi16(15));
        }
    }
    // The byte at bit S (0 or 8) of each 16-bit lane, as a 16-bit integer.
    template <int S> static I bytes16(I words) {
        if constexpr (S == 8) return _mm512_srli_epi16(words, 8);
        return _mm512_and_si512(words, _mm512_set1_epi16(255));
    }
    // 32-bit lane m: a[2m] b[2m] + a[2m+1] b[2m+1] of 16-bit integers.
    static I multiplyPairs(I a, I b) { return _mm512_madd_epi16(a, b); }
    // 4-bit products take their nibbles as bytes, and the input's 16-bit steps as a signed high
    // and an unsigned low byte: 32-bit lane m of acc gains sum_j u[4m+j] s[4m+j].
    static constexpr bool byteProducts = true;
    static I lowNibbleBytes(I words) { return _mm512_and_si512(words, _mm512_set1_epi8(15)); }
    static I highNibbleBytes(I words) {
        return _mm512_and_si512(_mm512_srli_epi16(words, 4), _mm512_set1_epi8(15));
    }
    // Written as the instruction itself: with the intrinsic, GCC copied each accumulator around
    // its update and spilled the decode loop's registers to the stack.
    static I addByteProducts(I acc, I u, I s) {
        asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "vm"(s));
        return acc;
    }
    static I shiftLeft8(I v) { return _mm512_slli_epi32(v, 8); }
    // Unsigned bytes b as the signed bytes b - 128.
    static I signedBytes(I v) { return _mm512_xor_si512(v, _mm512_set1_epi8(-128)); }
    static I zeroInt() { return _mm512_setzero_si512(); }
    static I addInt(I a, I b) { return _mm512_add_epi32(a, b); }
    static V loadF16(const uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static V loadBf16(const uint16_t* p) {
        const __m512i wide =
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
    }
    static void interleave(V a, V b, V& first, V& second) {
        const __m512i lo =
            _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i hi =
            _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        first = _mm512_permutex2var_ps(a, lo, b);
        second = _mm512_permutex2var_ps(a, hi, b);
    }
    static V unpackLow(V a, V b) { return _mm512_unpacklo_ps(a, b); }
    static V unpackHigh(V a, V b) { return _mm512_unpackhi_ps(a, b); }
    template <int imm> static V shuffle(V a, V b) { return _mm512_shuffle_ps(a, b, imm); }
    // The last steps of transpose: the four 128-bit lanes of each group of rows change places.
    static void transposeLanes(V* r) {
        V t[W];
        for (int i = 0; i < 8; ++i) {
            const int a = i / 4 * 8 + i % 4;
            t[a] = _mm512_shuffle_f32x4(r[a], r[a + 4], 0x88);
            t[a + 4] = _mm512_shuffle_f32x4(r[a], r[a + 4], 0xdd);
        }
        for (int i = 0; i < 8; ++i) {
            r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
            r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
        }
    }
    static V maskFrom(V v, int count, float value) {
        const __mmask16 keep = count >= 16 ? 0xffff : count <= 0 ? 0 : (1u << count) - 1;
        return _mm512_mask_blend_ps(keep, _mm512_set1_ps(value), v);
    }
    static V pow2(V n) {
        const I bits =
            _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
        return _mm512_castsi512_ps(bits);
    }
    // v x 2^n for whole n, in one instruction.
    static V scaleByPow2(V v, V n) { return _mm512_scalef_ps(v, n); }
    static V roundNearest(V v) {
        return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    static float halfToFloat(uint16_t h) { return _cvtsh_ss(h); }
    static V min(V a, V b) { return _mm512_min_ps(a, b); }
    static V div(V a, V b) { return _mm512_div_ps(a, b); }
    static void storeF16(uint16_t* p, V v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                            _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
};

} // namespace
} // namespace haldimere::runtime::kernels

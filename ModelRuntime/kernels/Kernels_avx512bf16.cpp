// Prefill products of BF16 weights by the pair products of AVX512-BF16 (vdpbf16ps): the tokens are
// rounded to BF16 once per product list, and each instruction multiplies 32 pairs of weights and
// inputs into 16 float sums, twice the work of a float multiply-add. The AVX-512 table takes them
// where the CPU has the instructions; elsewhere BF16 weights keep the float kernel.
// GCC 12 reports the intrinsics' deliberately undefined pass-through operands as maybe
// uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "ModelRuntime/kernels/KernelTable.h"
#include "ModelRuntime/kernels/SimdTraits_avx512.h"

#include <time.h>

namespace haldimere::runtime::kernels {
namespace {

// Tokens per tile: 4 rows x 6 tokens of sums in registers, 24 of 32.
constexpr int tokenTile = 6;
constexpr int rowTile = 4;
// Columns of one pair product, as 32 BF16 values of a row and of a token.
constexpr int64_t stepCols = 32;
// Columns per pass over a tile: the tile's 6 x 1,024 BF16 (12 KB) stay in the first-level cache
// while the panel's rows stream past them. Whole rows of 8,960 columns (107 KB a tile) came from
// the second-level cache with the rows, and the loads, not the products, set the pace.
constexpr int64_t passSteps = 1024 / stepCols;

inline int64_t minimum(int64_t a, int64_t b) {
    return a < b ? a : b;
}

inline int64_t stepCount(const WeightView& w) {
    return (w.cols + stepCols - 1) / stepCols;
}

inline __mmask16 firstLanes(int64_t count) {
    return count >= 16 ? 0xffff : count <= 0 ? 0 : static_cast<__mmask16>((1u << count) - 1);
}

// A tile: per step of 32 columns, per token, its 32 BF16 values (64 bytes), zero past the columns
// and past n.
size_t tileBytes(const WeightView& w) {
    return static_cast<size_t>(stepCount(w) * tokenTile * 64);
}

void roundTokens(const WeightView& w, const float* x, int64_t n, int64_t tile, unsigned char* out) {
    const int64_t steps = stepCount(w);
    for (int j = 0; j < tokenTile; ++j) {
        const int64_t t = tile * tokenTile + j;
        const float* row = x + t * w.cols;
        for (int64_t s = 0; s < steps; ++s) {
            unsigned char* at = out + (s * tokenTile + j) * 64;
            if (t >= n) {
                _mm512_storeu_si512(at, _mm512_setzero_si512());
                continue;
            }
            const int64_t k = s * stepCols, left = w.cols - k;
            const __m512 low = _mm512_maskz_loadu_ps(firstLanes(left), row + k);
            const __m512 high = _mm512_maskz_loadu_ps(firstLanes(left - 16), row + k + 16);
            // To nearest, ties to even; element order kept (the low half first).
            _mm512_storeu_si512(at, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low)));
        }
    }
}

inline __m512 pairProducts(__m512 acc, __m512i w, __m512i x) {
    // Written as the instruction itself, as the integer products are (GCC copied the sums).
    asm("vdpbf16ps %2, %1, %0" : "+v"(acc) : "v"(w), "vm"(x));
    return acc;
}

// R rows from `rows` (stride bytes apart) with one tile over the steps [s0, s1), the last of which
// may be partial (Partial: its columns are limited by `left`): sums for the tile's `tokens`
// tokens written to (or, with accumulate, added to) y[j * yStride + i].
template <int R, bool Partial>
void pairTile(const unsigned char* rows, int64_t stride, const unsigned char* tile, int64_t s0,
              int64_t s1, int64_t left, int64_t tokens, bool accumulate, float* y,
              int64_t yStride) {
    __m512 acc[R][tokenTile];
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < tokenTile; ++j)
            acc[i][j] = _mm512_setzero_ps();
    const int64_t whole = Partial ? s1 - 1 : s1;
    auto step = [&]<bool Masked>(int64_t s, __mmask32 mask) {
        __m512i weights[R];
        for (int i = 0; i < R; ++i) {
            const unsigned char* at = rows + i * stride + s * 64;
            weights[i] = Masked ? _mm512_maskz_loadu_epi16(mask, at) : _mm512_loadu_si512(at);
        }
        const unsigned char* x = tile + s * tokenTile * 64;
        for (int j = 0; j < tokenTile; ++j) {
            const __m512i xj = _mm512_loadu_si512(x + j * 64);
            for (int i = 0; i < R; ++i)
                acc[i][j] = pairProducts(acc[i][j], weights[i], xj);
        }
    };
    for (int64_t s = s0; s < whole; ++s)
        step.template operator()<false>(s, 0);
    if constexpr (Partial) {
        step.template operator()<true>(whole, static_cast<__mmask32>((1u << left) - 1));
    }
    for (int64_t j = 0; j < tokens; ++j) {
        float sums[rowTile];
        if constexpr (R == 4) {
            Simd::hsum4(acc[0][j], acc[1][j], acc[2][j], acc[3][j], sums);
        } else {
            for (int i = 0; i < R; ++i)
                sums[i] = _mm512_reduce_add_ps(acc[i][j]);
        }
        float* out = y + j * yStride;
        for (int i = 0; i < R; ++i)
            out[i] = accumulate ? out[i] + sums[i] : sums[i];
    }
}

template <int R>
void pairTileFor(const WeightView& w, const unsigned char* rows, const unsigned char* tile,
                 int64_t s0, int64_t s1, int64_t tokens, bool accumulate, float* y) {
    const int64_t stride = w.cols * 2;
    const int64_t left = w.cols - (s1 - 1) * stepCols; // columns of the last step
    if (left < stepCols) {
        pairTile<R, true>(rows, stride, tile, s0, s1, left, tokens, accumulate, y, w.rows);
    } else {
        pairTile<R, false>(rows, stride, tile, s0, s1, left, tokens, accumulate, y, w.rows);
    }
}

void pairProductsBf16(const WeightView& w, const unsigned char* tiles, int64_t n, int64_t tile0,
                      int64_t tile1, int64_t r0, int64_t r1, float* y) {
    const int64_t steps = stepCount(w), bytes = static_cast<int64_t>(tileBytes(w));
    const auto* data = static_cast<const unsigned char*>(w.data);
    for (int64_t s0 = 0; s0 < steps; s0 += passSteps) {
        const int64_t s1 = minimum(steps, s0 + passSteps);
        for (int64_t tile = tile0; tile < tile1; ++tile) {
            const unsigned char* x = tiles + tile * bytes;
            const int64_t tokens = minimum(tokenTile, n - tile * tokenTile);
            float* out = y + tile * tokenTile * w.rows;
            for (int64_t r = r0; r < r1; r += rowTile) {
                const unsigned char* rows = data + r * w.cols * 2;
                switch (minimum(rowTile, r1 - r)) {
                case 4:
                    pairTileFor<4>(w, rows, x, s0, s1, tokens, s0 > 0, out + r);
                    break;
                case 3:
                    pairTileFor<3>(w, rows, x, s0, s1, tokens, s0 > 0, out + r);
                    break;
                case 2:
                    pairTileFor<2>(w, rows, x, s0, s1, tokens, s0 > 0, out + r);
                    break;
                default:
                    pairTileFor<1>(w, rows, x, s0, s1, tokens, s0 > 0, out + r);
                    break;
                }
            }
        }
    }
}

// Nanoseconds per instruction of twelve independent chains of a float multiply-add (Pairs false)
// or a BF16 pair product, the fastest of a few runs.
template <bool Pairs> double nanosecondsPerInstruction() {
    constexpr int64_t iterations = 4000;
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        __m512 a0 = _mm512_set1_ps(0), a1 = _mm512_set1_ps(1), a2 = _mm512_set1_ps(2),
               a3 = _mm512_set1_ps(3), a4 = _mm512_set1_ps(4), a5 = _mm512_set1_ps(5),
               a6 = _mm512_set1_ps(6), a7 = _mm512_set1_ps(7), a8 = _mm512_set1_ps(8),
               a9 = _mm512_set1_ps(9), a10 = _mm512_set1_ps(10), a11 = _mm512_set1_ps(11);
        const __m512 m = _mm512_set1_ps(0.999f);
        const __m512i u = _mm512_set1_epi16(0x3f80);
        // clock_gettime, not std::chrono: no template of the standard library is instantiated in
        // this file, whose code is built for AVX-512 (the linker could pick such a copy for the
        // other paths).
        timespec begin{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &begin);
        for (int64_t i = 0; i < iterations; ++i) {
            if constexpr (Pairs) {
#define HALDIMERE_PAIR(a) asm("vdpbf16ps %1, %2, %0" : "+v"(a) : "v"(u), "v"(u))
                HALDIMERE_PAIR(a0);
                HALDIMERE_PAIR(a1);
                HALDIMERE_PAIR(a2);
                HALDIMERE_PAIR(a3);
                HALDIMERE_PAIR(a4);
                HALDIMERE_PAIR(a5);
                HALDIMERE_PAIR(a6);
                HALDIMERE_PAIR(a7);
                HALDIMERE_PAIR(a8);
                HALDIMERE_PAIR(a9);
                HALDIMERE_PAIR(a10);
                HALDIMERE_PAIR(a11);
#undef HALDIMERE_PAIR
            } else {
#define HALDIMERE_FMA(a) asm("vfmadd231ps %1, %2, %0" : "+v"(a) : "v"(m), "v"(m))
                HALDIMERE_FMA(a0);
                HALDIMERE_FMA(a1);
                HALDIMERE_FMA(a2);
                HALDIMERE_FMA(a3);
                HALDIMERE_FMA(a4);
                HALDIMERE_FMA(a5);
                HALDIMERE_FMA(a6);
                HALDIMERE_FMA(a7);
                HALDIMERE_FMA(a8);
                HALDIMERE_FMA(a9);
                HALDIMERE_FMA(a10);
                HALDIMERE_FMA(a11);
#undef HALDIMERE_FMA
            }
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        const double seconds = static_cast<double>(end.tv_sec - begin.tv_sec) +
                               static_cast<double>(end.tv_nsec - begin.tv_nsec) * 1e-9;
        // The chains' values leave through a volatile, or the compiler drops them.
        volatile float sink = _mm512_reduce_add_ps(_mm512_add_ps(
            _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                          _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7))),
            _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11))));
        (void)sink;
        const double each = seconds * 1e9 / (12.0 * iterations);
        best = each < best ? each : best;
    }
    return best;
}

} // namespace

bool bf16PairsOutpaceFma() {
    // A pair product makes twice the products of a multiply-add.
    return nanosecondsPerInstruction<true>() <= 2 * nanosecondsPerInstruction<false>();
}

TiledProducts avx512Bf16Prefill() {
    return {tokenTile, tileBytes, roundTokens, pairProductsBf16};
}

} // namespace haldimere::runtime::kernels

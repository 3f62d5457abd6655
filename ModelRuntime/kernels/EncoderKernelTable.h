// The encoder kernels' dispatch table: one entry per kernel, filled by each instruction-set file
// (EncoderKernels_generic.cpp, _avx2.cpp, _avx512.cpp) and chosen from the active kernel path.
// Only kernel sources include this header.
#pragma once

#include <cstdint>

namespace haldimere::runtime::kernels {

// One head's part of a bidirectional attention call. Keys are transposed, [headDim][keyStride]
// with keyStride a multiple of 16 and zero past n, so that a vector of keys' scores is a sum of
// broadcast query elements times rows of keys.
struct HeadAttention {
    const float* q; // row i at q + i * stride
    const float* keys;
    int64_t keyStride;
    const float* v; // row j at v + j * stride
    int64_t stride; // of q, v and out: heads * headDim
    int64_t n;
    int headDim;
    float scale;
    float* out; // row i at out + i * stride
};

struct EncoderKernelTable {
    void (*layerNormRows)(const float* x, const float* weight, const float* bias, int64_t rows,
                          int64_t size, double eps, float* out);
    void (*gelu)(float* x, int64_t count);
    // Query rows [i0, i1) of one head, with scratch of attendScratchFloats(keyStride) floats.
    void (*attendRows)(const HeadAttention& p, int64_t i0, int64_t i1, float* scratch);
    int64_t (*attendScratchFloats)(int64_t keyStride);
};

const EncoderKernelTable& genericEncoderKernels();
const EncoderKernelTable& avx2EncoderKernels();
const EncoderKernelTable& avx512EncoderKernels();

// The table of the active path (Cpu.h).
const EncoderKernelTable& activeEncoderKernels();

} // namespace haldimere::runtime::kernels

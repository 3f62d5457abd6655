// The encoder kernels' front: chooses the table of the active path and splits each call over
// the shared pool (rows for the norm, blocks for GELU, (head, block of query rows) items for
// attention).
#include "ModelRuntime/kernels/EncoderKernels.h"

#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/EncoderKernelTable.h"
#include "ModelRuntime/kernels/Scheduling.h"
#include "ModelRuntime/kernels/ThreadPool.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace haldimere::runtime::kernels {

const EncoderKernelTable& activeEncoderKernels() {
    switch (activePath()) {
    case KernelPath::avx512:
        return avx512EncoderKernels();
    case KernelPath::avx2:
    case KernelPath::avx2Vnni:
        return avx2EncoderKernels();
    case KernelPath::generic:
        break;
    }
    return genericEncoderKernels();
}

void layerNorm(const float* x, const float* weight, const float* bias, int64_t rows, int64_t size,
               double eps, float* out) {
    const EncoderKernelTable& table = activeEncoderKernels();
    forChunks(rows, size, [&](int64_t r0, int64_t r1) {
        table.layerNormRows(x + r0 * size, weight, bias, r1 - r0, size, eps, out + r0 * size);
    });
}

void gelu(float* x, int64_t count) {
    const EncoderKernelTable& table = activeEncoderKernels();
    constexpr int64_t block = 1024; // a multiple of every vector width
    forChunks((count + block - 1) / block, block, [&](int64_t b0, int64_t b1) {
        const int64_t begin = b0 * block, end = std::min(count, b1 * block);
        table.gelu(x + begin, end - begin);
    });
}

void bidirectionalAttention(const float* q, const float* k, const float* v, int64_t n, int heads,
                            int headDim, float scale, float* out) {
    assert(heads > 0 && headDim > 0);
    if (n <= 0) return;
    const EncoderKernelTable& table = activeEncoderKernels();
    const int64_t width = int64_t{heads} * headDim;
    const int64_t keyStride = (n + 15) / 16 * 16;

    // The keys of each head transposed, [heads][headDim][keyStride], zero past n. The pool's
    // threads write and read the caller's copy through this pointer (the name of a thread_local
    // would mean their own).
    thread_local std::vector<float> transposed;
    transposed.assign(static_cast<size_t>(heads * headDim * keyStride), 0.0f);
    float* const keysByHead = transposed.data();
    forChunks(heads, n * headDim, [&](int64_t h0, int64_t h1) {
        for (int64_t h = h0; h < h1; ++h) {
            float* keys = keysByHead + h * headDim * keyStride;
            for (int64_t j = 0; j < n; ++j)
                for (int e = 0; e < headDim; ++e)
                    keys[e * keyStride + j] = k[j * width + h * headDim + e];
        }
    });

    // Items are (head, block of query rows); every block sees all the keys, so they cost alike.
    constexpr int64_t queryBlock = 16;
    const int64_t blocks = (n + queryBlock - 1) / queryBlock;
    const int64_t items = heads * blocks;
    const int nth = static_cast<int>(std::min<int64_t>(threadsFor(n * n * width * 2), items));
    WorkCounter<int64_t> next;
    const float* keys = keysByHead;
    ThreadPool::shared().runShared(std::max(1, nth), [&](int) {
        float* scratch = threadScratch(static_cast<size_t>(table.attendScratchFloats(keyStride)));
        for (;;) {
            const int64_t item = next.take();
            if (item >= items) break;
            const int64_t h = item / blocks, block = item % blocks;
            const HeadAttention head{q + h * headDim,
                                     keys + h * headDim * keyStride,
                                     keyStride,
                                     v + h * headDim,
                                     width,
                                     n,
                                     headDim,
                                     scale,
                                     out + h * headDim};
            table.attendRows(head, block * queryBlock, std::min(n, (block + 1) * queryBlock),
                             scratch);
        }
    });
}

} // namespace haldimere::runtime::kernels

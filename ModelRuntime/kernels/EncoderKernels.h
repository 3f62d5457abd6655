// The kernels that an encoder (BERT) needs beyond a decoder's: layer normalisation with a bias,
// the erf form of GELU, and attention in which every position sees every other. Like the other
// kernels each has a scalar twin and SIMD paths chosen once from the CPU's features, and runs on
// the shared ThreadPool.
#pragma once

#include <cstdint>

namespace haldimere::runtime::kernels {

// out = (x - mean(x)) / sqrt(var(x) + eps) * weight + bias for `rows` rows of `size` floats, with
// the population variance; out may equal x.
void layerNorm(const float* x, const float* weight, const float* bias, int64_t rows, int64_t size,
               double eps, float* out);

// x = x * Φ(x) = x / 2 * (1 + erf(x / √2)) over count floats, in place.
void gelu(float* x, int64_t count);

// Attention without a mask: each of the n query rows attends to all n keys. q, k, v and out are
// [n][heads * headDim] (head h at columns h * headDim); scores are scale * q . k. out must not
// overlap q, k or v.
void bidirectionalAttention(const float* q, const float* k, const float* v, int64_t n, int heads,
                            int headDim, float scale, float* out);

} // namespace haldimere::runtime::kernels

// The key/value cache of one generation: per layer, keys and values in half precision laid out
// per kv head as the attention kernel reads them: values [position][head dim], keys in tiles of
// positions (kernels::keyIndex). All of it is one block of memory, on large pages once it is
// large: every decoded token reads the whole cache, and small pages would cost an address
// translation per 4 KiB of it.
#pragma once

#include "ModelRuntime/kernels/Kernels.h"

#include <cstdint>
#include <memory>

namespace haldimere::runtime {

class KVCache {
  public:
    KVCache(int layerCount, int kvHeadCount, int headDim);

    int64_t length() const { return length_; }
    int64_t capacity() const { return capacity_; }
    // Makes room for `positions` positions in all, keeping what is stored.
    void reserve(int64_t positions);
    // Marks `count` more positions as filled (after the forward pass has written them).
    void advance(int64_t count) { length_ += count; }

    uint16_t* keys(int layer) { return part(2 * layer); }
    uint16_t* values(int layer) { return part(2 * layer + 1); }
    const uint16_t* keys(int layer) const { return part(2 * layer); }
    const uint16_t* values(int layer) const { return part(2 * layer + 1); }

  private:
    // The keys (even parts) and values (odd parts) of the layers, one after another.
    uint16_t* part(int index) const {
        return static_cast<uint16_t*>(memory_.get()) + index * partSize(capacity_);
    }
    int64_t partSize(int64_t capacity) const { return int64_t{kvHeadCount_} * capacity * headDim_; }

    int layerCount_;
    int kvHeadCount_;
    int headDim_;
    int64_t capacity_ = 0;
    int64_t length_ = 0;
    std::unique_ptr<void, kernels::UnmapWords> memory_;
};

} // namespace haldimere::runtime

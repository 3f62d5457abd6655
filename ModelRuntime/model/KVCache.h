// The key/value cache of one generation: per layer, keys and values in half precision laid out
// per kv head as the attention kernel reads them: values [position][head dim], keys in tiles of
// positions (kernels::keyIndex).
#pragma once

#include <cstdint>
#include <vector>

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

    uint16_t* keys(int layer) { return keys_[layer].data(); }
    uint16_t* values(int layer) { return values_[layer].data(); }
    const uint16_t* keys(int layer) const { return keys_[layer].data(); }
    const uint16_t* values(int layer) const { return values_[layer].data(); }

private:
    int kvHeadCount_;
    int headDim_;
    int64_t capacity_ = 0;
    int64_t length_ = 0;
    std::vector<std::vector<uint16_t>> keys_;
    std::vector<std::vector<uint16_t>> values_;
};

}  // namespace haldimere::runtime

// Growth of the key/value cache: a larger buffer per layer, each head's filled rows copied over.
#include "model/KVCache.h"

#include "kernels/Kernels.h"

#include <algorithm>
#include <cstring>

namespace haldimere::runtime {

KVCache::KVCache(int layerCount, int kvHeadCount, int headDim)
    : kvHeadCount_(kvHeadCount), headDim_(headDim), keys_(layerCount), values_(layerCount) {}

void KVCache::reserve(int64_t positions) {
    if (positions <= capacity_) return;
    // Grow geometrically so that a long generation copies the cache only a few times.
    // Capacities are whole tiles of keys; a head's filled tiles are one contiguous run in both
    // layouts, so whole tiles are copied.
    int64_t capacity = std::max<int64_t>(positions, capacity_ + capacity_ / 2);
    capacity = (capacity + kernels::kKeyTile - 1) / kernels::kKeyTile * kernels::kKeyTile;
    const int64_t filled = (length_ + kernels::kKeyTile - 1) / kernels::kKeyTile * kernels::kKeyTile;
    auto grow = [&](std::vector<uint16_t>& buffer) {
        std::vector<uint16_t> larger(static_cast<size_t>(kvHeadCount_ * capacity * headDim_));
        for (int64_t head = 0; head < kvHeadCount_ && length_ > 0; ++head) {
            std::memcpy(larger.data() + head * capacity * headDim_,
                        buffer.data() + head * capacity_ * headDim_,
                        static_cast<size_t>(filled * headDim_) * sizeof(uint16_t));
        }
        buffer.swap(larger);
    };
    for (auto& buffer : keys_) grow(buffer);
    for (auto& buffer : values_) grow(buffer);
    capacity_ = capacity;
}

}  // namespace haldimere::runtime

// Growth of the key/value cache: a larger block, each head's filled rows copied over.
#include "ModelRuntime/model/KVCache.h"

#include "ModelRuntime/kernels/Kernels.h"

#include <algorithm>
#include <cstring>

namespace haldimere::runtime {

KVCache::KVCache(int layerCount, int kvHeadCount, int headDim)
    : layerCount_(layerCount), kvHeadCount_(kvHeadCount), headDim_(headDim) {}

void KVCache::reserve(int64_t positions) {
    if (positions <= capacity_) return;
    // Grow geometrically so that a long generation copies the cache only a few times.
    // Capacities are whole tiles of keys; a head's filled tiles are one contiguous run in both
    // layouts, so whole tiles are copied.
    int64_t capacity = std::max<int64_t>(positions, capacity_ + capacity_ / 2);
    capacity = (capacity + kernels::keyTile - 1) / kernels::keyTile * kernels::keyTile;
    const int64_t filled = (length_ + kernels::keyTile - 1) / kernels::keyTile * kernels::keyTile;
    auto larger = kernels::mapLarge(static_cast<size_t>(2 * layerCount_ * partSize(capacity)) *
                                    sizeof(uint16_t));
    for (int index = 0; index < 2 * layerCount_ && length_ > 0; ++index) {
        auto* target = static_cast<uint16_t*>(larger.get()) + index * partSize(capacity);
        for (int64_t head = 0; head < kvHeadCount_; ++head) {
            std::memcpy(target + head * capacity * headDim_,
                        part(index) + head * capacity_ * headDim_,
                        static_cast<size_t>(filled * headDim_) * sizeof(uint16_t));
        }
    }
    memory_ = std::move(larger);
    capacity_ = capacity;
}

} // namespace haldimere::runtime

// Sampling in double precision: at temperature 0.1 the exponents span a wide range, and the
// draw must not lose the tail to rounding. Ties in the greedy case go to the lowest id.
#include "ModelRuntime/sampling/Sampler.h"

#include "ModelRuntime/kernels/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>

namespace haldimere::runtime {

namespace {

// Weights below e^-40 of the largest (4e-18) are left out: a 53-bit draw over a total of at least
// 1 cannot tell them from zero, and leaving them out spares an exponential per vocabulary entry
// (most of a large vocabulary lies far below the top at the temperatures answers use).
constexpr double smallestExponent = -40.0;

// The logits are read a chunk at a time on the pool's threads: each thread then mostly reads what
// it wrote itself as the model's last product, where one thread would pull all of them from the
// others' caches.
constexpr size_t chunkLogits = size_t{1} << 14;

// The largest logit, with eight running maxima so that the loop is not one long dependency
// chain. NaNs are passed over.
float largestLogit(std::span<const float> logits) {
    constexpr float none = -std::numeric_limits<float>::infinity();
    float lanes[8] = {none, none, none, none, none, none, none, none};
    size_t i = 0;
    for (; i + 8 <= logits.size(); i += 8) {
        for (int j = 0; j < 8; ++j)
            lanes[j] = logits[i + j] > lanes[j] ? logits[i + j] : lanes[j];
    }
    for (; i < logits.size(); ++i)
        lanes[0] = logits[i] > lanes[0] ? logits[i] : lanes[0];
    return *std::max_element(lanes, lanes + 8);
}

// fn(chunk) for every chunk of the logits, on as many of the pool's threads as there are chunks.
template <typename Fn> void forChunks(size_t chunks, const Fn& fn) {
    if (chunks == 1) {
        fn(size_t{0});
        return;
    }
    std::atomic<size_t> next{0};
    auto& pool = kernels::ThreadPool::shared();
    pool.runShared(
        static_cast<int>(std::min<size_t>(chunks, static_cast<size_t>(pool.threadCount()))),
        [&](int) {
            for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
                fn(c);
        });
}

} // namespace

Sampler::Sampler(SamplingSettings settings, std::optional<uint64_t> seed)
    : settings_(settings), random_(seed ? *seed : std::random_device{}()) {
    if (settings_.temperature <= 0.0f) return;
    steps_.push_back(&Sampler::weigh);
    if (settings_.topP < 1.0f) steps_.push_back(&Sampler::keepNucleus);
    steps_.push_back(&Sampler::drawToken);
}

int Sampler::sample(std::span<const float> logits) {
    if (logits.empty()) return 0;
    Draw draw = findLargest(logits);
    for (const Step step : steps_)
        (this->*step)(draw);
    return draw.chosen.value_or(draw.best);
}

std::span<const float> Sampler::chunk(const Draw& draw, size_t c) const {
    return draw.logits.subspan(c * chunkLogits,
                               std::min(chunkLogits, draw.logits.size() - c * chunkLogits));
}

Sampler::Draw Sampler::findLargest(std::span<const float> logits) {
    Draw draw;
    draw.logits = logits;
    draw.chunks = (logits.size() + chunkLogits - 1) / chunkLogits;
    if (chunks_.size() < draw.chunks) chunks_.resize(draw.chunks);
    // Each chunk's largest logit and where it first occurs; the first chunk that holds the
    // largest of all holds its first occurrence.
    forChunks(draw.chunks, [&](size_t c) {
        const std::span<const float> part = chunk(draw, c);
        Chunk& result = chunks_[c];
        result.largest = largestLogit(part);
        result.first =
            static_cast<size_t>(std::find(part.begin(), part.end(), result.largest) - part.begin());
    });
    draw.maximum = -std::numeric_limits<float>::infinity();
    for (size_t c = 0; c < draw.chunks; ++c)
        draw.maximum = std::max(draw.maximum, chunks_[c].largest);
    draw.best = 0; // no logit is a number
    for (size_t c = 0; c < draw.chunks; ++c) {
        if (chunks_[c].largest == draw.maximum && chunks_[c].first < chunk(draw, c).size()) {
            draw.best = static_cast<int>(c * chunkLogits + chunks_[c].first);
            break;
        }
    }
    return draw;
}

// The tokens that can be drawn, in id order, and their weights.
void Sampler::weigh(Draw& draw) {
    const double temperature = settings_.temperature;
    const float maximum = draw.maximum;
    // A float test first (with a margin for its rounding), the exact one for the few that pass.
    const float below = static_cast<float>(maximum + (smallestExponent - 1) * temperature);
    forChunks(draw.chunks, [&](size_t c) {
        const std::span<const float> part = chunk(draw, c);
        Chunk& result = chunks_[c];
        result.order.clear();
        result.weights.clear();
        for (size_t i = 0; i < part.size(); ++i) {
            if (!(part[i] >= below)) continue;
            const double exponent = (static_cast<double>(part[i]) - maximum) / temperature;
            if (exponent >= smallestExponent) {
                result.order.push_back(static_cast<int>(c * chunkLogits + i));
                result.weights.push_back(std::exp(exponent));
            }
        }
    });
    order_.clear();
    weights_.clear();
    for (size_t c = 0; c < draw.chunks; ++c) {
        order_.insert(order_.end(), chunks_[c].order.begin(), chunks_[c].order.end());
        weights_.insert(weights_.end(), chunks_[c].weights.begin(), chunks_[c].weights.end());
    }
    draw.total = std::accumulate(weights_.begin(), weights_.end(), 0.0);
}

// Keeps the most likely tokens until their mass reaches top-p; zeroes the rest.
void Sampler::keepNucleus(Draw& draw) {
    std::vector<size_t> rank(weights_.size());
    std::iota(rank.begin(), rank.end(), size_t{0});
    std::sort(rank.begin(), rank.end(), [&](size_t a, size_t b) {
        return weights_[a] > weights_[b] || (weights_[a] == weights_[b] && a < b);
    });
    double kept = 0;
    size_t cut = 0;
    while (cut < rank.size() && kept < settings_.topP * draw.total)
        kept += weights_[rank[cut++]];
    for (size_t i = cut; i < rank.size(); ++i)
        weights_[rank[i]] = 0;
    draw.total = kept;
}

// A uniform draw in [0, total) from the top 53 bits of the generator. Should rounding leave the
// draw past the end, the greedy choice stands.
void Sampler::drawToken(Draw& draw) {
    double target = static_cast<double>(random_() >> 11) * 0x1.0p-53 * draw.total;
    for (size_t i = 0; i < weights_.size(); ++i) {
        if (target < weights_[i]) {
            draw.chosen = order_[i];
            return;
        }
        target -= weights_[i];
    }
}

} // namespace haldimere::runtime

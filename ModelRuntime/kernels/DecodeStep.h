// A decode step (one token through the whole model) as one run of the shared pool, built from
// the products, attention and elementwise work that make it up.
#pragma once

#include "ModelRuntime/kernels/Kernels.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace haldimere::runtime::kernels {

// What computes a decode step's product input range by range: fn(argument, begin, end) for
// ranges of the input's elements that start at multiples of granule, on several threads at once.
// fn must outlive run(); the kernels it calls run on its thread alone.
struct InputStep {
    const std::function<void(int64_t argument, int64_t begin, int64_t end)>* fn = nullptr;
    int64_t argument = 0;
    int64_t granule = 1;
};

// A decode step (one token through the whole model) as one run on the pool. Its phases follow one
// another without a run's start and end between them: a thread done with its part of a phase
// waits only for the phase's last unit, and the thread that finishes that one does the serial
// work before the next phase (the elementwise steps of one row) while the others wait. A thread
// that comes late joins at the phase then going on. Build a step, run it, and build again.
class DecodeStep {
  public:
    DecodeStep();
    ~DecodeStep();
    DecodeStep(const DecodeStep&) = delete;
    DecodeStep& operator=(const DecodeStep&) = delete;

    // Serial work before the next phase, done on one thread: fn(argument). fn must outlive run();
    // the kernels it calls run on its thread alone.
    void serial(const std::function<void(int64_t)>& fn, int64_t argument);
    // The products of one input row x (as matmul with n = 1). x must be final when the serial
    // work before this phase is done and, with an input step, once the step has run over it.
    void products(std::span<const Product> products, const float* x, InputStep step = {});
    // Attention of the one new row at position `position` (as attention() with start = position
    // and n = 1), whose key and value ([nKvHeads][headDim]) go into the cache at that position
    // first (as storeKeys and storeHalves). They must be final when the serial work before this
    // phase is done.
    void attention(const float* q, const float* key, const float* value, uint16_t* k, uint16_t* v,
                   int64_t capacity, int64_t position, int nHeads, int nKvHeads, int headDim,
                   float scale, float* out);
    // Runs the phases and the serial work after the last one, then forgets them.
    void run();
    // Forgets the phases built so far (run does so itself; a step whose building was cut short
    // by an exception needs it).
    void clear();

  private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

} // namespace haldimere::runtime::kernels

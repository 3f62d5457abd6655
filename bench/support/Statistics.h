// The small measures the benchmarks share: a thread's processor time and the median and
// percentiles of a set of samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <vector>

namespace haldimere::bench {

// CPU time of this thread, which the load of other processes does not inflate.
inline double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The sample below which `fraction` of the values lie (0.5 the median, 0.99 the 99th percentile).
inline double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

inline double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

} // namespace haldimere::bench

// Points in time as the databases store them: seconds since 1970 as a 64-bit real, kept as a
// real so that a stored time reads back exactly.
#pragma once

#include <chrono>

namespace haldimere {

using Date = std::chrono::sys_time<std::chrono::duration<double>>;

inline Date dateFromSeconds(double seconds) {
    return Date(std::chrono::duration<double>(seconds));
}
inline double secondsSince1970(Date date) {
    return date.time_since_epoch().count();
}
inline Date currentDate() {
    return std::chrono::time_point_cast<std::chrono::duration<double>>(
        std::chrono::system_clock::now());
}

} // namespace haldimere

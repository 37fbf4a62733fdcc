// The wall clock as the records keep it: milliseconds or seconds since the Unix epoch, 0 before it.
#pragma once

#include <cstdint>

namespace zelk {

std::uint64_t now_ms();
std::uint64_t now_s();
// The time `age_ms` before now, in milliseconds since the epoch; 0 when that lies before it.
std::uint64_t ms_ago(std::uint64_t age_ms);

}  // namespace zelk

// The wall clock as the records keep it: milliseconds or seconds since the Unix epoch, 0 before it.
#pragma once

#include <cstdint>

namespace zelk {

std::uint64_t now_ms();
std::uint64_t now_s();

}  // namespace zelk

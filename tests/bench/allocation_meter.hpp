#pragma once
// Counts the bytes that operator new hands out in this process, so a benchmark can tell how
// much memory a piece of work holds and at most held (malloc calls made by C libraries such
// as LAME are not seen).
#include <cstdint>

namespace tavrin::bench {

// Bytes allocated through operator new and not yet deleted.
std::int64_t live_bytes();
// The highest live_bytes since the last reset_peak.
std::int64_t peak_bytes();
void reset_peak();

}  // namespace tavrin::bench

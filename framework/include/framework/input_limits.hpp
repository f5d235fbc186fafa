#pragma once
// How far input from outside (a page's message, a stored file) may go before it is refused.
#include <cstddef>

namespace fw {

// Nesting levels below the top value. Copying, comparing and writing a value recurse through its
// levels, so deeper text is refused while it is read, before a deep value is ever built.
inline constexpr int kMaxJsonNestingDepth = 64;

// A store file larger than this is damaged and is not read: a sparse one would cost a read of
// its whole length, and its memory.
inline constexpr std::size_t kMaxStoreFileBytes = 16 * 1024 * 1024;

}  // namespace fw

/*
 * Sets the process umask to 077 so new files are owner-only, and can restore the mask it first
 * replaced.
 */
#include "framework/private_files.hpp"

#include <sys/stat.h>

#include <atomic>

namespace fw::private_files {
namespace {

// -1 while the mask was never changed.
std::atomic<int> inherited_mask{-1};

}  // namespace

void keep_new_files_private() {
    const mode_t previous = ::umask(077);
    int expected = -1;
    // Only the first call records the old mask, so later calls never store 077 as inherited.
    inherited_mask.compare_exchange_strong(expected, static_cast<int>(previous));
}

void restore_inherited_mask() {
    const int mask = inherited_mask.load();
    if (mask >= 0) ::umask(static_cast<mode_t>(mask));
}

}  // namespace fw::private_files

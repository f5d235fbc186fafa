/*
 * Replaces every global operator new and delete in the process with versions built on malloc,
 * posix_memalign and free, and keeps two process-wide byte counters that live_bytes, peak_bytes
 * and reset_peak read. Each successful allocation adds the block's usable size to the live count
 * and raises the peak if needed. Each release subtracts the same block's usable size. A benchmark
 * calls reset_peak before its work and compares both counters with the live count it saw before.
 */
#include "bench/allocation_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tavrin::bench {
namespace {

// Counted in usable bytes as malloc_usable_size reports them, which can be more than were
// requested. Every access is relaxed, so these are plain totals with no ordering against other
// memory.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void count_allocation(void* pointer) {
    const auto size = static_cast<std::int64_t>(malloc_usable_size(pointer));
    const auto now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    auto peak = g_peak.load(std::memory_order_relaxed);
    // Raises the peak only while the new total is above it. With peak 120 and now 150, the
    // exchange stores 150. If another thread already stored 200, the failed exchange reloads peak
    // as 200 and the loop ends.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}

void count_release(void* pointer) {
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
}

void* allocate(std::size_t size, std::size_t alignment) {
    // A zero-size request still gets a distinct non-null block, as operator new must return.
    if (size == 0) size = 1;
    void* pointer = nullptr;
    // Alignments up to max_align_t, and the 0 that plain new passes, are served by malloc. Larger
    // ones go to posix_memalign, whose memory free also releases.
    if (alignment <= alignof(std::max_align_t)) {
        pointer = std::malloc(size);
    } else if (::posix_memalign(&pointer, alignment, size) != 0) {
        pointer = nullptr;
    }
    if (pointer) count_allocation(pointer);
    return pointer;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    if (void* pointer = allocate(size, alignment)) return pointer;
    throw std::bad_alloc();
}

// Every delete form ends here. The size given to sized delete is ignored, because the counter
// rereads the block's usable size.
void release(void* pointer) noexcept {
    if (!pointer) return;
    count_release(pointer);
    std::free(pointer);
}

}  // namespace

std::int64_t live_bytes() { return g_live.load(std::memory_order_relaxed); }
std::int64_t peak_bytes() { return g_peak.load(std::memory_order_relaxed); }
// Starts a new peak from the current live count, so afterwards peak_bytes is never below
// live_bytes.
void reset_peak() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace tavrin::bench

using tavrin::bench::allocate;
using tavrin::bench::allocate_or_throw;
using tavrin::bench::release;

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { release(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { release(pointer); }

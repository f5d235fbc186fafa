/*
 * Implements the writer's side and the final gathering of the chunk list. append fills the current
 * write chunk and links a fresh one only when more samples come after it is full. take_all walks
 * from the head, copying and freeing each chunk in turn. The header's read_new follows the same
 * filled counts and next links, so the order of stores in append is what lets it read without a
 * lock.
 */
#include "audio/sample_chunks.hpp"

#include <algorithm>

namespace tavrin::audio {

// All three cursors start on one empty chunk, so neither side meets a null chunk before take_all.
SampleChunks::SampleChunks(bool release_read)
    : release_read_(release_read), head_(new Chunk), write_chunk_(head_), read_chunk_(head_) {}

SampleChunks::~SampleChunks() {
    Chunk* chunk = head_;
    while (chunk != nullptr) {
        Chunk* next = chunk->next.load(std::memory_order_acquire);
        delete chunk;
        chunk = next;
    }
}

void SampleChunks::append(std::span<const std::int16_t> samples) {
    while (!samples.empty()) {
        std::size_t filled = write_chunk_->filled.load(std::memory_order_relaxed);
        // A chunk filled exactly by one call is replaced only when the next samples arrive: 16384
        // values and then 10 more leave the second chunk holding 10.
        if (filled == kChunkValues) {
            Chunk* fresh = new Chunk;
            // The full chunk is published before its successor, so a reader that sees the link
            // has already seen every value before it.
            write_chunk_->next.store(fresh, std::memory_order_release);
            write_chunk_ = fresh;
            filled = 0;
        }
        // Copies what fits: with 16380 filled and 10 incoming, 4 go here and the other 6 go to a
        // fresh chunk on the next pass.
        const std::size_t count = std::min(samples.size(), kChunkValues - filled);
        std::copy_n(samples.data(), count, write_chunk_->values + filled);
        // Stored after the copy with release, so a reader that acquires this count also sees every
        // value below it.
        write_chunk_->filled.store(filled + count, std::memory_order_release);
        published_.fetch_add(count, std::memory_order_release);
        samples = samples.subspan(count);
    }
}

std::vector<std::int16_t> SampleChunks::take_all() {
    std::vector<std::int16_t> all;
    // After a first take_all, head_ is null, so later calls answer empty.
    if (release_read_ || head_ == nullptr) return all;
    all.reserve(size());
    Chunk* chunk = head_;
    while (chunk != nullptr) {
        const std::size_t filled = chunk->filled.load(std::memory_order_acquire);
        all.insert(all.end(), chunk->values, chunk->values + filled);
        Chunk* next = chunk->next.load(std::memory_order_acquire);
        delete chunk;
        chunk = next;
    }
    head_ = write_chunk_ = read_chunk_ = nullptr;
    published_.store(0, std::memory_order_release);
    return all;
}

}  // namespace tavrin::audio

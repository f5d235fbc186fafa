#pragma once
// The samples of one capture as the stream's callback hands them to the capture thread: a list
// of fixed-size chunks that one thread appends to and one other thread reads while it grows,
// neither ever waiting for the other. Growing never moves what is already kept.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavrin::audio {

class SampleChunks {
public:
    // 32 KiB: a third of a second of 48 kHz mono per allocation.
    static constexpr std::size_t kChunkValues = 16384;

    // With `release_read`, each chunk is freed once the reader is past it: the list then holds
    // only what has not been read yet, and take_all is not available.
    explicit SampleChunks(bool release_read = false);
    ~SampleChunks();
    SampleChunks(const SampleChunks&) = delete;
    SampleChunks& operator=(const SampleChunks&) = delete;

    // The writer's side (the stream's callback only). Never blocks; allocates one chunk when
    // the last one is full.
    void append(std::span<const std::int16_t> samples);

    // Values appended so far, as the writer last published them.
    std::size_t size() const { return published_.load(std::memory_order_acquire); }

    // The reader's side (one other thread): what was appended since the last read, in order,
    // as one span per chunk touched.
    template <class Visit>
    void read_new(Visit&& visit) {
        while (true) {
            const std::size_t filled = read_chunk_->filled.load(std::memory_order_acquire);
            if (filled > read_offset_) {
                visit(std::span<const std::int16_t>(read_chunk_->values + read_offset_, filled - read_offset_));
                read_offset_ = filled;
            }
            if (read_offset_ < kChunkValues) return;
            Chunk* next = read_chunk_->next.load(std::memory_order_acquire);
            if (next == nullptr) return;
            // The writer has moved on to `next` or beyond: nobody touches this chunk any more.
            if (release_read_) {
                delete read_chunk_;
                head_ = next;
            }
            read_chunk_ = next;
            read_offset_ = 0;
        }
    }

    // Once the writer is done for good: every value in one array, the chunks freed one by one
    // as they are copied, so the samples are never held twice. The list is spent afterwards.
    std::vector<std::int16_t> take_all();

private:
    struct Chunk {
        std::atomic<std::size_t> filled{0};
        std::atomic<Chunk*> next{nullptr};
        // Left uninitialised: the writer fills it before publishing.
        std::int16_t values[kChunkValues];
    };

    bool release_read_;
    Chunk* head_;
    // The writer's own.
    Chunk* write_chunk_;
    std::atomic<std::size_t> published_{0};
    // The reader's own.
    Chunk* read_chunk_;
    std::size_t read_offset_ = 0;
};

}  // namespace tavrin::audio

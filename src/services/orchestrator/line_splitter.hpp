#pragma once
// Splits a byte stream into lines at line feeds. Bytes are kept until their line is complete,
// so a line (or a character) split across chunks is read whole once the rest arrives.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::services::orchestrator {

class LineSplitter {
public:
    // An unfinished line longer than this is refused.
    explicit LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

    // Appends the chunk and hands every line it completes to `on_line` (its bytes without the
    // line feed), in order. False when the unfinished rest has grown past the line limit.
    template <class OnLine>
    bool feed(std::string_view chunk, OnLine&& on_line) {
        const std::size_t scanned = buffer_.size();
        buffer_.append(chunk);
        std::size_t start = 0;
        std::size_t end = buffer_.find('\n', scanned);
        while (end != std::string::npos) {
            on_line(std::string_view(buffer_).substr(start, end - start));
            start = end + 1;
            end = buffer_.find('\n', start);
        }
        // One erase per chunk, not per line: many short lines cost no more than one long one.
        if (start > 0) buffer_.erase(0, start);
        return buffer_.size() <= max_line_bytes_;
    }

    // The bytes after the last line feed.
    std::string_view pending() const { return buffer_; }

private:
    std::size_t max_line_bytes_;
    std::string buffer_;
};

}  // namespace tavrin::services::orchestrator

/*
 * Decodes in-memory MP3 bytes with libmpg123. A MemoryReader feeds the bytes through mpg123's
 * replaced reader callbacks, and decode_mp3 reads 16 KiB blocks of signed 16-bit PCM until mpg123
 * reports the end. The rate, channel count and bitrate are taken whenever mpg123 reports a new
 * format. HandleCloser closes and deletes the handle on every return path.
 */
#include "support/mp3_decode.hpp"

#include <mpg123.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace tavrin::test {
namespace {

struct HandleCloser {
    void operator()(mpg123_handle* handle) const {
        mpg123_close(handle);
        mpg123_delete(handle);
    }
};

// The bytes as a seekable stream, so that mpg123 sees the end and decodes the last frame.
struct MemoryReader {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;

    static mpg123_ssize_t read(void* self, void* out, std::size_t count) {
        auto* reader = static_cast<MemoryReader*>(self);
        // position never passes the size, because seek rejects targets past the end and read takes
        // at most what is left. At the end, read returns 0.
        const std::size_t left = reader->bytes.size() - reader->position;
        const std::size_t taken = std::min(count, left);
        if (taken > 0) std::memcpy(out, reader->bytes.data() + reader->position, taken);
        reader->position += taken;
        return static_cast<mpg123_ssize_t>(taken);
    }

    static off_t seek(void* self, off_t offset, int whence) {
        auto* reader = static_cast<MemoryReader*>(self);
        // SEEK_SET and any other whence count from 0. For example, with 10 bytes, seek(-2,
        // SEEK_END) goes to 8; a target outside 0 … size returns -1 and keeps the position.
        off_t base = 0;
        if (whence == SEEK_CUR) base = static_cast<off_t>(reader->position);
        if (whence == SEEK_END) base = static_cast<off_t>(reader->bytes.size());
        const off_t target = base + offset;
        if (target < 0 || target > static_cast<off_t>(reader->bytes.size())) return -1;
        reader->position = static_cast<std::size_t>(target);
        return target;
    }
};

std::string handle_error(mpg123_handle* handle, const char* step) {
    return fmt::format("mpg123 {}: {}", step, mpg123_strerror(handle));
}

}  // namespace

std::vector<std::int16_t> DecodedAudio::channel(int index) const {
    std::vector<std::int16_t> out;
    // An unset channel count or an index outside 0 … channels-1 gives an empty vector rather than
    // an error.
    if (channels <= 0 || index < 0 || index >= channels) return out;
    out.reserve(frames());
    // Starts at the index and steps by the channel count: with 2 channels, index 1 takes samples
    // 1, 3, 5 …
    for (std::size_t i = static_cast<std::size_t>(index); i < samples.size(); i += static_cast<std::size_t>(channels)) {
        out.push_back(samples[i]);
    }
    return out;
}

fw::Result<DecodedAudio> decode_mp3(std::span<const std::uint8_t> mp3) {
    // Only old library versions need mpg123_init, but it must not race.
    static std::once_flag initialised;
    std::call_once(initialised, [] { mpg123_init(); });

    int rc = MPG123_OK;
    std::unique_ptr<mpg123_handle, HandleCloser> handle(mpg123_new(nullptr, &rc));
    // Without a handle there is nothing to ask, so the code from mpg123_new is turned into text
    // directly.
    if (!handle) return fw::err(fmt::format("mpg123_new: {}", mpg123_plain_strerror(rc)));
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Signed 16-bit output at the stream's own rate and channel count.
    mpg123_format_none(handle.get());
    for (const long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L}) {
        mpg123_format(handle.get(), rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    MemoryReader reader{mp3};
    if (mpg123_replace_reader_handle(handle.get(), &MemoryReader::read, &MemoryReader::seek, nullptr) != MPG123_OK) {
        return fw::err(handle_error(handle.get(), "replace_reader_handle"));
    }
    if (mpg123_open_handle(handle.get(), &reader) != MPG123_OK) return fw::err(handle_error(handle.get(), "open"));

    DecodedAudio audio;
    bool have_format = false;
    std::vector<unsigned char> block(16384);
    for (;;) {
        std::size_t done = 0;
        // done counts bytes, and may be non-zero even with NEW_FORMAT or DONE, so samples are
        // appended before the end check.
        const int result = mpg123_read(handle.get(), block.data(), block.size(), &done);
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(handle.get(), &rate, &channels, &encoding);
            // The samples sit in one flat vector of one layout, so a later format with another
            // rate or channel count fails the decode.
            if (have_format && (rate != audio.rate || channels != audio.channels)) {
                return fw::err("mpg123: the stream changes its format");
            }
            audio.rate = rate;
            audio.channels = channels;
            mpg123_frameinfo info{};
            if (mpg123_info(handle.get(), &info) == MPG123_OK) {
                audio.bitrate_kbps = info.bitrate;
                // Only MPG123_CBR counts as constant; VBR and ABR streams leave this false.
                audio.constant_bitrate = info.vbr == MPG123_CBR;
            }
            have_format = true;
        } else if (result != MPG123_OK && result != MPG123_DONE) {
            return fw::err(handle_error(handle.get(), "read"));
        }
        const auto* values = reinterpret_cast<const std::int16_t*>(block.data());
        audio.samples.insert(audio.samples.end(), values, values + done / sizeof(std::int16_t));
        if (result == MPG123_DONE) break;
    }
    // Reading to the end without any frame leaves no format, and that case fails rather than
    // returning empty audio.
    if (!have_format) return fw::err("mpg123: no MPEG audio frame found");
    return audio;
}

}  // namespace tavrin::test

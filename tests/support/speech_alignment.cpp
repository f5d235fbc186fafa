/*
 * Reads 16-bit WAV files and finds where a played recording lies in a captured one. align_speech
 * turns both into mono floats at the played rate and trims the played speech to its span above 2 %
 * of its peak. It then picks the best lag with score, first over 1 ms envelopes across every
 * overlapping lag and then sample by sample within three bins of that lag. From that lag it
 * measures the speech lost at each end and the correlation over the overlap, which describe turns
 * into one line of text.
 */
#include "support/speech_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "support/file_text.hpp"

namespace tavrin::test {
namespace {

// Averages the channels of each frame and scales by 32768, so full scale maps into [-1, 1); a
// channel count below 1 counts as 1, and a trailing partial frame is dropped.
std::vector<float> mono(const Pcm& pcm) {
    const std::size_t channels = static_cast<std::size_t>(std::max(1, pcm.channels));
    std::vector<float> out(pcm.samples.size() / channels);
    for (std::size_t frame = 0; frame < out.size(); ++frame) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += pcm.samples[frame * channels + c];
        out[frame] = sum / static_cast<float>(channels) / 32768.0f;
    }
    return out;
}

// Linear interpolation at a fractional position that moves by from/to per output sample, e.g.
// 48000 to 16000 gives step 3 and a third as many samples; the right neighbour is clamped to the
// last sample.
std::vector<float> resampled(const std::vector<float>& in, int from, int to) {
    if (from == to || in.empty()) return in;
    const double step = static_cast<double>(from) / to;
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(in.size()) / step));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double at = static_cast<double>(i) * step;
        const std::size_t left = static_cast<std::size_t>(at);
        const std::size_t right = std::min(left + 1, in.size() - 1);
        const float weight = static_cast<float>(at - static_cast<double>(left));
        out[i] = in[left] * (1 - weight) + in[right] * weight;
    }
    return out;
}

// Mean absolute value of each run of `bin` samples; a remainder shorter than a bin is dropped, and
// `bin` must be at least 1.
std::vector<float> envelope(const std::vector<float>& in, std::size_t bin) {
    std::vector<float> out(in.size() / bin);
    for (std::size_t k = 0; k < out.size(); ++k) {
        float sum = 0;
        for (std::size_t i = k * bin; i < (k + 1) * bin; ++i) sum += std::fabs(in[i]);
        out[k] = sum / static_cast<float>(bin);
    }
    return out;
}

// How well `captured` at `lag` (captured index = played index + lag) holds `played[from, to)`:
// the overlap's products over the played part's whole energy and the capture's overlapping one,
// so that a lag which leaves part of the speech outside the capture scores lower.
double score(const std::vector<float>& played, const std::vector<float>& captured, long lag, std::size_t from,
             std::size_t to) {
    double products = 0, played_energy = 0, captured_energy = 0;
    for (std::size_t i = from; i < to; ++i) {
        played_energy += static_cast<double>(played[i]) * played[i];
        const long at = static_cast<long>(i) + lag;
        if (at < 0 || at >= static_cast<long>(captured.size())) continue;
        products += static_cast<double>(played[i]) * captured[static_cast<std::size_t>(at)];
        captured_energy += static_cast<double>(captured[static_cast<std::size_t>(at)]) * captured[static_cast<std::size_t>(at)];
    }
    // A silent played part, or a lag with no overlap at all, scores 0 rather than dividing by
    // zero.
    if (played_energy <= 0 || captured_energy <= 0) return 0;
    return products / std::sqrt(played_energy * captured_energy);
}

// Assembles from the last byte down to the first, so the bytes 0x10 0x00 give 16.
std::uint32_t little_endian(const char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

// Walks the RIFF chunks after the 12-byte header, takes channels, rate and bits from "fmt " and
// copies the first "data" chunk; a data chunk met before any fmt chunk fails, because bits is
// still 0.
fw::Result<Pcm> read_wav(const std::filesystem::path& path) {
    const std::string bytes = test::read_file(path);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return fw::err("not a WAV file: " + path.string());
    }
    Pcm pcm;
    int bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        // espeak-ng leaves the data chunk's size unset when it writes to a file it cannot seek.
        std::size_t size = little_endian(bytes.data() + at + 4, 4);
        const std::size_t body = at + 8;
        // Clamps the declared size to what the file holds, so an unset or oversized size takes the
        // rest of the file.
        size = std::min(size, bytes.size() - body);
        if (id == "fmt " && size >= 16) {
            pcm.channels = static_cast<int>(little_endian(bytes.data() + body + 2, 2));
            pcm.rate = static_cast<int>(little_endian(bytes.data() + body + 4, 4));
            bits = static_cast<int>(little_endian(bytes.data() + body + 14, 2));
        } else if (id == "data") {
            if (bits != 16) return fw::err("not 16-bit PCM: " + path.string());
            // An odd trailing byte is dropped.
            pcm.samples.resize(size / 2);
            std::memcpy(pcm.samples.data(), bytes.data() + body, pcm.samples.size() * 2);
            return pcm;
        }
        // Chunks are padded to an even length, so an odd size skips one pad byte.
        at = body + size + (size & 1);
    }
    return fw::err("no audio in " + path.string());
}

SpeechAlignment align_speech(const Pcm& played_pcm, const Pcm& captured_pcm) {
    SpeechAlignment result;
    const std::vector<float> played = mono(played_pcm);
    const std::vector<float> captured = resampled(mono(captured_pcm), captured_pcm.rate, played_pcm.rate);
    // Empty input or a non-positive played rate leaves found false.
    if (played.empty() || captured.empty() || played_pcm.rate <= 0) return result;

    float peak = 0;
    for (float sample : played) peak = std::max(peak, std::fabs(sample));
    const float threshold = 0.02f * peak;
    std::size_t onset = 0;
    while (onset < played.size() && std::fabs(played[onset]) <= threshold) ++onset;
    std::size_t offset = played.size();
    while (offset > onset && std::fabs(played[offset - 1]) <= threshold) --offset;
    // A played signal with no sample above the threshold, silence included, is not found.
    if (onset >= offset) return result;

    // Coarse: 1 ms envelopes, every lag at which the speech overlaps the capture at all.
    const std::size_t bin = static_cast<std::size_t>(std::max(1, played_pcm.rate / 1000));
    // bin is the number of samples in 1 ms, e.g. 16 at 16 kHz, and at least 1 below 1000 Hz.
    const auto played_envelope = envelope(played, bin);
    const auto captured_envelope = envelope(captured, bin);
    const std::size_t envelope_onset = onset / bin;
    // Rounds the offset up to include its partial bin, capped at the envelope count.
    const std::size_t envelope_offset = std::min(played_envelope.size(), offset / bin + 1);
    long coarse = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (long lag = -static_cast<long>(envelope_offset); lag < static_cast<long>(captured_envelope.size()); ++lag) {
        const double s = score(played_envelope, captured_envelope, lag, envelope_onset, envelope_offset);
        // Strict comparison keeps the earliest lag among equal scores.
        if (s > best) {
            best = s;
            coarse = lag;
        }
    }
    // Fine: sample by sample around the coarse lag.
    long lag = coarse * static_cast<long>(bin);
    best = -std::numeric_limits<double>::infinity();
    // Three coarse bins in samples, e.g. ±48 around coarse × 16 at 16 kHz, to cover the coarse
    // step's error.
    const long around = 3 * static_cast<long>(bin);
    for (long candidate = coarse * static_cast<long>(bin) - around;
         candidate <= coarse * static_cast<long>(bin) + around; ++candidate) {
        const double s = score(played, captured, candidate, onset, offset);
        if (s > best) {
            best = s;
            lag = candidate;
        }
    }

    const double per_ms = played_pcm.rate / 1000.0;
    const long first_heard = -lag;  // the played index of the capture's first sample
    const long last_heard = static_cast<long>(captured.size()) - lag;  // one past its last
    result.found = true;
    // E.g. lag 3200 at 16 kHz gives 200 ms.
    result.offset_ms = static_cast<double>(lag) / per_ms;
    // E.g. lag -800 makes first_heard 800; with onset 500, 300 samples are lost, 18.75 ms at 16
    // kHz.
    result.head_lost_ms = std::max(0L, first_heard - static_cast<long>(onset)) / per_ms;
    result.tail_lost_ms = std::max(0L, static_cast<long>(offset) - last_heard) / per_ms;
    // The correlation of what overlaps, however much that is.
    const std::size_t from = static_cast<std::size_t>(std::clamp<long>(first_heard, onset, offset));
    // Both bounds are clamped into [onset, offset], so i + lag stays inside the capture, and no
    // overlap leaves from == to and a correlation of 0.
    const std::size_t to = static_cast<std::size_t>(std::clamp<long>(last_heard, onset, offset));
    double products = 0, played_energy = 0, captured_energy = 0;
    for (std::size_t i = from; i < to; ++i) {
        const float c = captured[static_cast<std::size_t>(static_cast<long>(i) + lag)];
        products += static_cast<double>(played[i]) * c;
        played_energy += static_cast<double>(played[i]) * played[i];
        captured_energy += static_cast<double>(c) * c;
    }
    result.correlation = played_energy > 0 && captured_energy > 0 ? products / std::sqrt(played_energy * captured_energy) : 0;
    return result;
}

std::string describe(const SpeechAlignment& alignment) {
    if (!alignment.found) return "the speech was not found in the capture";
    // snprintf truncates anything past 159 characters.
    char text[160];
    std::snprintf(text, sizeof text, "head lost %.2f ms, tail lost %.2f ms, correlation %.3f, played from %.1f ms",
                  alignment.head_lost_ms, alignment.tail_lost_ms, alignment.correlation, alignment.offset_ms);
    return text;
}

}  // namespace tavrin::test

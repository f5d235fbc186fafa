#pragma once
// The start of a dictation: the flow out of Error, the credential gate, the recording options,
// the microphone, the capture, the flow through Starting to Recording, the pill and Escape.
#include <cstdint>
#include <string>
#include <system_error>

#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "framework/result.hpp"

namespace tavrin::dictation {

inline constexpr const char* kInvalidCredentialsError = "Invalid credentials to use desktop app";
inline constexpr const char* kInvalidCredentialsMessage = "Invalid Credentials to use voice features";
inline constexpr const char* kCannotStartError = "Cannot start recording in current state";
inline constexpr const char* kQuittingError = "The program is quitting";
inline constexpr std::uint64_t kRecordingErrorToastMs = 2500;

// The start errors a caller tells apart.
enum class StartErrc {
    // The flow was not idle: another start came first, or a dictation is still under way.
    CannotStart = 1,
};

const char* error_domain(StartErrc);
const char* error_name(StartErrc code);
inline std::error_code make_error_code(StartErrc code) noexcept { return fw::error_code_of(code); }

// The toast text for a recorder that could not start, judged by its error text.
const char* recorder_start_toast_text(const std::string& error);

// Runs in the start's turn. A start that gets past the credential and state checks begins a
// dictation, which a failed start ends again. Blocks while the capture starts.
fw::Status start_dictation(const DictationFlow& flow, const Dictations::Lock& held, bool fast_timeout);

}  // namespace tavrin::dictation

template <>
struct std::is_error_code_enum<tavrin::dictation::StartErrc> : std::true_type {};

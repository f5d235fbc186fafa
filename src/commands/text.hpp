#pragma once
// Text into the focused application: the clipboard, then a simulated Ctrl+V.
#include <atomic>
#include <functional>
#include <string>
#include <system_error>

#include "framework/result.hpp"

namespace fw {
class AppHandle;
}  // namespace fw

namespace tavrin::commands {

inline constexpr const char* kTextTarget = "tavrin_app_lib::commands::text";
inline constexpr const char* kPasteErrorEvent = "paste-error";

// The insert_text errors a caller tells apart; any other leaves the clipboard without the text.
enum class PasteErrc {
    // The caller withdrew the paste before its keystroke began.
    Withdrawn = 1,
    // The keystroke failed after the text was put on the clipboard.
    KeystrokeFailed,
};

const char* error_domain(PasteErrc);
const char* error_name(PasteErrc code);
inline std::error_code make_error_code(PasteErrc code) noexcept { return fw::error_code_of(code); }

// The message of a withdrawn paste.
inline constexpr const char* kPasteWithdrawnError = "Paste withdrawn before its keystroke";

// True while an insertion started by insert_text runs; one at a time across the process.
extern std::atomic<bool> TEXT_INSERTION_IN_PROGRESS;

// Asked by the paste chain on its blocking thread: before it sets the clipboard, and once more
// before the first key event; from the keys on, the paste runs to its end. A refusal ends the
// chain with PasteErrc::Withdrawn and puts back the clipboard text it replaced. An insertion
// with a gate keeps TEXT_INSERTION_IN_PROGRESS set until its chain has ended, even once its
// caller was aborted. An empty gate lets the paste through (a page's insert_text).
struct PasteGate {
    std::function<bool()> may_set_clipboard;
    std::function<bool()> may_send_keys;
};

// Puts the text on the clipboard and pastes it with Ctrl+V (two attempts). Waits 50 ms first,
// then runs the paste chain on the blocking pool. A second insertion while one runs fails at
// once. An abort of the calling task frees the flag (a gated insertion's once its chain has
// ended); a chain already started runs to its end, unless its gate withdraws it before the
// keystroke.
fw::Status insert_text(fw::AppHandle& app, const std::string& text, const PasteGate& gate = {});

// Blocking: sets and reads back the clipboard, then sends the keystroke. A keystroke that
// fails twice emits "paste-error" and comes back as PasteErrc::KeystrokeFailed; the text stays
// on the clipboard.
fw::Status run_paste_chain(const std::string& text, fw::AppHandle& app, const PasteGate& gate = {});

// Blocking: only sets the clipboard.
fw::Status set_clipboard_text(fw::AppHandle& app, const std::string& text);

// Runs set_clipboard_text on the blocking pool; not held back by a running insert_text.
fw::Status copy_text_to_clipboard(fw::AppHandle& app, const std::string& text);

}  // namespace tavrin::commands

template <>
struct std::is_error_code_enum<tavrin::commands::PasteErrc> : std::true_type {};

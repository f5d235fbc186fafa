#include "commands/text.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/desktop.hpp"
#include "framework/input.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "framework/runtime.hpp"
#include "utils/logger.hpp"
#include "utils/elapsed.hpp"

namespace tavrin::commands {

std::atomic<bool> TEXT_INSERTION_IN_PROGRESS{false};

const char* error_domain(PasteErrc) { return "paste"; }

const char* error_name(PasteErrc code) {
    switch (code) {
        case PasteErrc::Withdrawn: return "withdrawn";
        case PasteErrc::KeystrokeFailed: return "keystroke failed";
    }
    return "unknown";
}

namespace {

using namespace std::chrono_literals;
using utils::logger::debug_quoted;

constexpr auto kSettleDelay = 50ms;
constexpr int kPasteAttempts = 2;
constexpr const char* kKeystrokeFailedPrefix = "Failed to paste: ";

// Left Ctrl + V, pressed and released in this order.
const std::array<fw::KeyEvent, 4> kPasteKeystroke = {{
    {"Control_L", fw::KeyDirection::Down},
    {"v", fw::KeyDirection::Down},
    {"v", fw::KeyDirection::Up},
    {"Control_L", fw::KeyDirection::Up},
}};

// Dictated text is the user's own words: logs name its length, never the text.
std::size_t character_count(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string describe(const fw::KeyEvent& event) {
    return (event.direction == fw::KeyDirection::Down ? "KeyPress(" : "KeyRelease(") + event.key + ")";
}

// The chain's waits run on the runtime's clock, on the blocking thread that runs the chain.
void pause(fw::AppHandle& app) { (void)app.runtime().clock().sleep_for(kSettleDelay, std::stop_token{}); }

// One Ctrl+V: stops at the first event the simulator refuses and answers its error. Keys it
// pressed are released again then, or Ctrl would stay held for whatever the user types next.
fw::Status send_paste_keystroke(fw::AppHandle& app) {
    auto& keys = app.key_simulator();
    std::vector<std::string> held;
    for (const auto& event : kPasteKeystroke) {
        if (auto sent = keys.send(event); !sent) {
            fw::log::error(kTextTarget, "Failed to send event {}: {}", describe(event), debug_quoted(sent.error()));
            for (auto key = held.rbegin(); key != held.rend(); ++key) {
                const fw::KeyEvent release{*key, fw::KeyDirection::Up};
                if (auto released = keys.send(release); !released) {
                    fw::log::debug(kTextTarget, "Could not release {}: {}", *key, debug_quoted(released.error()));
                }
            }
            return sent;
        }
        if (event.direction == fw::KeyDirection::Down) {
            held.push_back(event.key);
        } else {
            std::erase(held, event.key);
        }
        pause(app);
    }
    return {};
}

// A withdrawn paste leaves the clipboard as it found it, unless something else has been put
// there since (the user copied meanwhile).
void put_back_clipboard(fw::Clipboard& clipboard, const std::string& text, const std::string& replaced) {
    auto now = clipboard.get_text();
    if (!now || now.value() != text) {
        fw::log::info(kTextTarget, "Paste withdrawn before its keystroke; the clipboard has changed since");
        return;
    }
    if (auto restored = clipboard.set_text(replaced); !restored) {
        fw::log::warn(kTextTarget, "Paste withdrawn before its keystroke; the clipboard could not be put back: {}",
                      restored.error());
        return;
    }
    fw::log::info(kTextTarget, "Paste withdrawn before its keystroke; the clipboard is put back");
}

// How the runtime describes blocking work that ended without an answer.
std::string describe_failure() {
    try {
        throw;
    } catch (const fw::TaskAborted&) {
        return "task was cancelled";
    } catch (...) {
        const auto info = fw::panic_info_from_current_exception();
        return info.message ? "task panicked with message " + debug_quoted(*info.message) : "task panicked";
    }
}

// Runs the job on the blocking pool and waits for it. The wait ends early when the calling
// task is aborted (TaskAborted); the job then still runs to its end. A panic inside has
// already gone to the panic hook and comes back as "Task failed: {}".
fw::Status run_on_blocking_pool(fw::AppHandle& app, std::function<fw::Status()> job) {
    struct Done {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    fw::this_task::check_abort();
    auto answer = app.runtime().spawn_blocking([done, job = std::move(job)]() -> fw::Status {
        // Signals on every way out, a panic included.
        struct Signal {
            std::shared_ptr<Done> done;
            ~Signal() {
                {
                    std::lock_guard lock(done->mutex);
                    done->finished = true;
                }
                done->changed.notify_all();
            }
        } signal{done};
        return job();
    });
    {
        // The pool does the work: this task's place is free for another meanwhile.
        const fw::this_task::Waiting waiting;
        std::unique_lock lock(done->mutex);
        if (!done->changed.wait(lock, fw::this_task::stop_token(), [&] { return done->finished; })) {
            throw fw::TaskAborted{};
        }
    }
    try {
        return answer.get();
    } catch (...) {
        return fw::err(fmt::format("Task failed: {}", describe_failure()));
    }
}

// Who keeps TEXT_INSERTION_IN_PROGRESS set for one insertion: its caller, and a chain that may
// be withdrawn. Such a chain keeps it past an abandoned caller until its keystroke or its
// putting back of the clipboard is done; the flag is freed by whichever lets go last.
class InsertionHold {
public:
    // False when the caller has let go already: the flag may be another insertion's by now.
    bool take_for_chain() {
        std::lock_guard held(mutex_);
        if (!caller_) return false;
        chain_ = true;
        return true;
    }
    void caller_leaves() {
        std::lock_guard held(mutex_);
        caller_ = false;
        if (!chain_) TEXT_INSERTION_IN_PROGRESS.store(false);
    }
    void chain_ends() {
        std::lock_guard held(mutex_);
        if (!std::exchange(chain_, false)) return;
        if (!caller_) TEXT_INSERTION_IN_PROGRESS.store(false);
    }

private:
    std::mutex mutex_;
    bool caller_ = true;
    bool chain_ = false;
};

}  // namespace

fw::Status insert_text(fw::AppHandle& app, const std::string& text, const PasteGate& gate) {
    if (TEXT_INSERTION_IN_PROGRESS.exchange(true)) {
        fw::log::warn(kTextTarget, "Text insertion already in progress, skipping duplicate request");
        return fw::err("Text insertion already in progress");
    }
    auto hold = std::make_shared<InsertionHold>();
    // Let go on every way out, an abort during the waits included.
    struct Release {
        std::shared_ptr<InsertionHold> hold;
        ~Release() { hold->caller_leaves(); }
    } release{hold};

    fw::this_task::sleep(app.runtime(), kSettleDelay);
    const bool withdrawable = static_cast<bool>(gate.may_send_keys);
    return run_on_blocking_pool(app, [app, text, gate, hold, withdrawable]() mutable -> fw::Status {
        if (!withdrawable) return run_paste_chain(text, app, gate);
        // Its caller gave up before the chain began: the insertion is over, untouched.
        if (!hold->take_for_chain()) return fw::err(PasteErrc::Withdrawn, kPasteWithdrawnError);
        struct End {
            std::shared_ptr<InsertionHold> hold;
            ~End() { hold->chain_ends(); }
        } end{hold};
        return run_paste_chain(text, app, gate);
    });
}

fw::Status run_paste_chain(const std::string& text, fw::AppHandle& app, const PasteGate& gate) {
    if (gate.may_set_clipboard && !gate.may_set_clipboard()) return fw::err(PasteErrc::Withdrawn, kPasteWithdrawnError);
    auto& clipboard = app.clipboard();
    // A paste that may still be withdrawn puts back what it replaced; one that went through
    // leaves its text there.
    std::string replaced;
    if (gate.may_send_keys) replaced = clipboard.get_text().value_or("");
    if (auto set = clipboard.set_text(text); !set)
        return fw::err(fmt::format("Failed to set clipboard: {}", set.error()));
    fw::log::info(kTextTarget, "Set clipboard content: {} characters", character_count(text));
    pause(app);

    // Only logged: a failed read or a different text does not stop the paste.
    if (auto read = clipboard.get_text()) {
        fw::log::info(kTextTarget, "Clipboard content verified: {} characters", character_count(read.value()));
    }

    auto& clock = app.runtime().clock();
    const auto started = clock.now();
    fw::log::info(kTextTarget, "=== PASTE CHAIN START ===");
    fw::log::debug(kTextTarget, "Platform: {}", fw::os_info().platform);
    fw::log::debug(kTextTarget, "Paste method: XTest key simulation (no fallback method available)");
    pause(app);
    fw::log::debug(kTextTarget, "Starting XTest paste simulation (Ctrl+V)");
    pause(app);
    if (gate.may_send_keys && !gate.may_send_keys()) {
        put_back_clipboard(clipboard, text, replaced);
        return fw::err(PasteErrc::Withdrawn, kPasteWithdrawnError);
    }

    std::optional<std::string> failure;
    for (int attempt = 1; attempt <= kPasteAttempts; ++attempt) {
        fw::log::debug(kTextTarget, "Linux paste attempt {}/{}", attempt, kPasteAttempts);
        const auto sent = send_paste_keystroke(app);
        if (sent) {
            fw::log::debug(kTextTarget, "Linux paste simulation completed on attempt {}", attempt);
            break;
        }
        if (attempt < kPasteAttempts) {
            fw::log::warn(kTextTarget, "Linux paste attempt {} failed: {}, retrying...", attempt,
                          debug_quoted(sent.error()));
            pause(app);
        } else {
            fw::log::error(kTextTarget, "Linux paste failed after {} attempts: {}", kPasteAttempts,
                           debug_quoted(sent.error()));
            failure = kKeystrokeFailedPrefix + debug_quoted(sent.error());
        }
    }

    const auto elapsed = utils::elapsed_ms(clock, started);
    if (!failure) {
        fw::log::info(kTextTarget, "=== PASTE SUCCESS in {}ms ===", elapsed);
        fw::log::info(kTextTarget, "Paste succeeded through XTest key simulation");
        return {};
    }
    fw::log::warn(kTextTarget, "=== PASTE FAILED in {}ms: {} ===", elapsed, *failure);
    fw::log::warn(kTextTarget, "Simulated paste through XTest failed");
    fw::log::warn(kTextTarget, "No other paste method is available on Linux");
    fw::log::debug(kTextTarget, "The text remains in the clipboard for a manual paste");
    // The pages hear of it; the toast is up to whoever called.
    (void)app.emit(kPasteErrorEvent, fw::Json("Paste failed - copied to clipboard"));
    return fw::err(PasteErrc::KeystrokeFailed, *failure);
}

fw::Status set_clipboard_text(fw::AppHandle& app, const std::string& text) {
    if (auto set = app.clipboard().set_text(text); !set)
        return fw::err(fmt::format("Failed to set clipboard: {}", set.error()));
    return {};
}

fw::Status copy_text_to_clipboard(fw::AppHandle& app, const std::string& text) {
    return run_on_blocking_pool(app, [app, text]() mutable { return set_clipboard_text(app, text); });
}

}  // namespace tavrin::commands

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

namespace {

using namespace std::chrono_literals;
using utils::logger::debug_quoted;

constexpr auto kSettleDelay = 50ms;
constexpr int kPasteAttempts = 2;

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

}  // namespace

fw::Status insert_text(fw::AppHandle& app, const std::string& text, const PasteGate& gate) {
    if (TEXT_INSERTION_IN_PROGRESS.exchange(true)) {
        fw::log::warn(kTextTarget, "Text insertion already in progress, skipping duplicate request");
        return fw::err("Text insertion already in progress");
    }
    // Freed on every way out, an abort during the waits included.
    struct Release {
        ~Release() { TEXT_INSERTION_IN_PROGRESS.store(false); }
    } release;

    fw::this_task::sleep(app.runtime(), kSettleDelay);
    return run_on_blocking_pool(app, [app, text, gate]() mutable { return run_paste_chain(text, app, gate); });
}

fw::Status run_paste_chain(const std::string& text, fw::AppHandle& app, const PasteGate& gate) {
    if (gate.may_set_clipboard && !gate.may_set_clipboard()) return fw::err(kPasteWithdrawnError);
    auto& clipboard = app.clipboard();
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
        fw::log::info(kTextTarget, "Paste withdrawn before its keystroke; the text stays on the clipboard");
        return fw::err(kPasteWithdrawnError);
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
    return fw::err(*failure);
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

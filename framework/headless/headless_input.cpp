// The in-memory clipboard and key simulator: every operation recorded, each able to fail.
#include <mutex>

#include "framework/headless/headless_backend.hpp"

namespace fw::headless {

// Both interfaces share one mutex and one text slot. text_ stays empty until the first successful
// set_text, so get_text fails before then instead of returning an empty string.
class HeadlessBackend::Input final : public Clipboard, public KeySimulator {
public:
    explicit Input(HeadlessBackend* owner) : owner_(owner) {}

    Status set_text(const std::string& text) override {
        // The fault injector is asked before the lock is taken, so an injected failure leaves
        // text_ unchanged and adds nothing to the operation log.
        if (auto injected = owner_->faults_.take("clipboard.set")) return err(*injected);
        std::lock_guard lock(mutex_);
        text_ = text;
        owner_->oplog_.record("clipboard.set");
        return {};
    }

    Result<std::string> get_text() override {
        if (auto injected = owner_->faults_.take("clipboard.get")) return err(*injected);
        std::lock_guard lock(mutex_);
        owner_->oplog_.record("clipboard.get");
        if (!text_) return err("the clipboard holds no text");
        return *text_;
    }

    Status send(const KeyEvent& event) override {
        // Key faults are matched on the key name as well, so a test can fail one key and let the
        // others through.
        if (auto injected = owner_->faults_.take("key.send", event.key)) return err(*injected);
        KeyHook hook;
        {
            std::lock_guard lock(mutex_);
            // A Down event for key "A" is logged as "key A down".
            owner_->oplog_.record("key " + event.key + (event.direction == KeyDirection::Down ? " down" : " up"));
            // The hook is copied under the lock, so set_hook can replace it while this copy runs.
            hook = hook_;
        }
        // Outside the lock: the stand-in application may read the clipboard, or throw.
        if (hook) hook(event);
        return {};
    }

    // Reads the text without logging it or asking the fault injector, unlike get_text.
    std::optional<std::string> contents() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

    using KeyHook = std::function<void(const KeyEvent&)>;
    void set_hook(KeyHook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    HeadlessBackend* owner_;
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    KeyHook hook_;
};

std::shared_ptr<HeadlessBackend::Input> HeadlessBackend::make_input(HeadlessBackend* owner) {
    return std::make_shared<Input>(owner);
}

Clipboard& HeadlessBackend::clipboard() { return *input_; }
KeySimulator& HeadlessBackend::key_simulator() { return *input_; }

std::optional<std::string> HeadlessBackend::clipboard_text() const { return input_->contents(); }

void HeadlessBackend::on_key_event(std::function<void(const KeyEvent&)> hook) { input_->set_hook(std::move(hook)); }

}  // namespace fw::headless

#pragma once
// The smaller desktop services of the gtk backend: dialogs and the URL launcher. Shortcuts,
// tray, notifications and start at login have files of their own.
#include <memory>
#include <string>

#include "framework/desktop.hpp"
#include "main_thread.hpp"

namespace fw::gtk {

// A modal yes/no message dialog, on the main thread; callers elsewhere wait for the answer.
class QuestionDialogs final : public DialogBackend {
public:
    QuestionDialogs(std::shared_ptr<MainThread> main, bool display) : main_(std::move(main)), display_(display) {}
    using DialogBackend::ask;
    Result<bool> ask(const Question& question) override;

private:
    std::shared_ptr<MainThread> main_;
    bool display_;
};

// Hands an address to xdg-open as an argument vector; no shell is involved.
class XdgUrlLauncher final : public UrlLauncher {
public:
    Status launch(const std::string& url) override;
};

}  // namespace fw::gtk

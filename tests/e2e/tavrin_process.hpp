#pragma once
// One run of the real `tavrin` binary with folders of its own (HOME and the XDG folders) on the
// private desktop, its stores laid out beforehand in the program's own file format, and its
// day log read back as it grows.
#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/processes.hpp"
#include "framework/json.hpp"
#include "support/sandbox.hpp"

namespace tavrin::e2e {

class TavrinHome {
public:
    TavrinHome();

    const std::filesystem::path& root() const { return box_.root(); }
    const std::filesystem::path& cwd() const { return box_.cwd(); }
    // The folder of the program's named stores.
    std::filesystem::path store_folder() const;
    // Writes a store file as the program's store plug-in does: one JSON object of keys.
    void write_store(const std::string& name, const fw::Json& entries) const;
    // A user who signed in on an earlier run: the credentials the web application handed over,
    // the access token as a plain text, which the program reads unchanged.
    void sign_in() const;
    // Settings of a user past onboarding, with these keys changed.
    void settings(const fw::Json& changed = fw::Json::object()) const;
    // The variables that place the program's folders here.
    Environment environment(Environment base) const;
    // Everything in the day logs so far.
    std::string log() const;

private:
    test::Sandbox box_;
};

class TavrinProcess {
public:
    TavrinProcess(const std::string& binary, const TavrinHome& home, const Environment& environment,
                  const std::string& name = "tavrin");
    ~TavrinProcess();

    Child& child() { return child_; }
    pid_t pid() const { return child_.pid(); }
    std::string out() const;
    std::string err() const;
    // What the process said on standard error and in its log, for failure messages.
    std::string diagnostics() const;

    // The log's length now: a mark to search after.
    std::string log() const { return home_.log(); }
    std::size_t mark() const { return home_.log().size(); }
    // Waits for `text` in the log after `from`; false when the process ended or time ran out.
    bool wait_log(const std::string& text, std::size_t from = 0, std::chrono::milliseconds timeout = 60s);
    std::size_t count_log(const std::string& text, std::size_t from = 0) const;
    // Set-up done and the hotkeys registered.
    bool wait_ready(std::chrono::milliseconds timeout = 90s);

private:
    const TavrinHome& home_;
    std::filesystem::path out_;
    std::filesystem::path err_;
    Child child_;
};

// Texts of the program's own log that the suite waits for.
inline constexpr const char* kBackAtIdle = "State transition VALID: Transcribing -> Idle";
inline constexpr const char* kRecording = "State transition VALID: Starting -> Recording";
inline constexpr const char* kTranscribing = "State transition VALID: Stopping -> Transcribing";

}  // namespace tavrin::e2e

#pragma once
// Everything one end-to-end case needs around the real program: the shared private desktop,
// the fake speech-to-text service on the loopback port the program was built with, the
// desktop's notification server and tray watcher, a home of its own, and the user's other
// application (a text entry) and hands (XTest).
#include <memory>
#include <optional>
#include <string>

#include "e2e/bus_fakes.hpp"
#include "e2e/desktop_session.hpp"
#include "e2e/entry_window.hpp"
#include "e2e/speech.hpp"
#include "e2e/tavrin_process.hpp"
#include "e2e/x_client.hpp"
#include "support/fake_orchestrator.hpp"
#include "support/fake_stt_server.hpp"

namespace tavrin::e2e {

// Where the build put the program and its helper, and the service ports it was built with
// (0 when an address is not on loopback).
struct BuildFacts {
    std::string tavrin_binary;
    std::string entry_binary;
    int stt_port = 0;
    int orchestrator_port = 0;
};
BuildFacts build_facts();

// The one desktop of this process, started on first use and stopped by stop_shared_desktop.
DesktopSession& shared_desktop();
void stop_shared_desktop();

// For a benchmark's main, before any thread: Xlib made thread-safe, a network of its own and
// the shared desktop. The rounds asked for (TAVRIN_E2E_BENCH_ROUNDS, 5 by default), or none
// when something did not come up (said on standard error).
std::optional<int> start_bench_desktop();

class Desk {
public:
    Desk();
    ~Desk();

    // Empty when the desk is usable; otherwise why not.
    std::string problem() const;

    // Starts the program; by default for a signed-in user past onboarding.
    void start_tavrin(bool signed_in = true);
    // Starts the entry window and waits for it to have the focus.
    bool open_entry();

    DesktopSession& desktop;
    test_support::FakeSttServer stt;
    test_support::FakeOrchestrator orchestrator;
    FakeNotificationServer notifications;
    FakeTrayWatcher tray;
    TavrinHome home;
    XClient x;
    Speech speech;
    std::unique_ptr<TavrinProcess> tavrin;
    std::unique_ptr<EntryWindow> entry;
};

// A transcript reply of the speech-to-text service.
std::string transcript_reply(const std::string& text);

}  // namespace tavrin::e2e

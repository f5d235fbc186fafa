/*
 * Builds the ground an end-to-end case stands on. Build facts come from compile-time macros. The
 * process has one lazily started private desktop, and the bus fakes are pointed at its session
 * bus. Desk ties the fake services, home, X client and speech to that desktop. start_bench_desktop
 * readies a benchmark process in a fixed order: Xlib threading first, then a private network, then
 * the desktop.
 */
#include "e2e/desk.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "framework/json.hpp"

namespace tavrin::e2e {

BuildFacts build_facts() {
    // TAVRIN_E2E_PROGRAM, when set and non-empty, replaces only the program path; the helper and
    // ports stay as built.
    BuildFacts facts{TAVRIN_E2E_BINARY, TAVRIN_E2E_ENTRY_BINARY, TAVRIN_E2E_STT_PORT, TAVRIN_E2E_ORCHESTRATOR_PORT};
    // Another build of the program (with the same service ports), to measure two builds on one
    // machine side by side.
    if (const char* other = std::getenv("TAVRIN_E2E_PROGRAM"); other && *other) facts.tavrin_binary = other;
    return facts;
}

namespace {
// Held in a static unique_ptr, so stop_shared_desktop can destroy the desktop and a later
// shared_desktop starts a new one.
std::unique_ptr<DesktopSession>& desktop_slot() {
    static std::unique_ptr<DesktopSession> desktop;
    return desktop;
}
}  // namespace

DesktopSession& shared_desktop() {
    auto& desktop = desktop_slot();
    if (!desktop) {
        desktop = std::make_unique<DesktopSession>();
        // The bus address is handed over right after the desktop starts, before any Desk builds
        // the fakes that connect to it.
        use_session_bus(desktop->bus_address());
    }
    return *desktop;
}

void stop_shared_desktop() { desktop_slot().reset(); }

std::optional<int> start_bench_desktop() {
    // Called before any other Xlib use and before threads start.
    XInitThreads();
    if (const std::string problem = enter_private_network(); !problem.empty()) {
        std::fprintf(stderr, "cannot measure in a network of its own: %s\n", problem.c_str());
        return std::nullopt;
    }
    if (const std::string& problem = shared_desktop().problem(); !problem.empty()) {
        std::fprintf(stderr, "the private desktop did not start: %s\n", problem.c_str());
        // A desktop that failed to start is torn down rather than left for a later case.
        stop_shared_desktop();
        return std::nullopt;
    }
    int rounds = 5;
    // atoi gives 0 for text that is not a number, and max raises that to 1: "abc" → 1, "-3" → 1,
    // "8" → 8.
    if (const char* asked = std::getenv("TAVRIN_E2E_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(asked));
    return rounds;
}

namespace {
// The fakes need a port; without a loopback build any free one does, and the case is skipped.
int stt_port() { return build_facts().stt_port > 0 ? build_facts().stt_port : 0; }
// Port 0 lets the fake take any free port.
int orchestrator_port() { return build_facts().orchestrator_port > 0 ? build_facts().orchestrator_port : 0; }
}  // namespace

// Members are built in their declared order, so desktop exists before x reads its display, and
// home exists before speech uses its root.
Desk::Desk()
    : desktop(shared_desktop()), stt(stt_port()), orchestrator(orchestrator_port()), x(desktop.display()),
      speech(home.root() / "speech", desktop.environment()) {}

// Ends the entry window, then the program, before any fake or the desktop is destroyed.
Desk::~Desk() {
    entry.reset();
    tavrin.reset();
}

// Checks run in order and the first problem found is returned.
std::string Desk::problem() const {
    if (!desktop.problem().empty()) return desktop.problem();
    if (build_facts().stt_port == 0) {
        return "the program is not built against a loopback speech-to-text service; configure with "
               "-DTAVRIN_STT_BASE_URL=http://127.0.0.1:<port> (scripts/test does)";
    }
    if (build_facts().orchestrator_port == 0) {
        return "the program is not built against a loopback orchestrator; configure with "
               "-DTAVRIN_ORCHESTRATOR_BASE_URL=http://127.0.0.1:<port> (scripts/test does)";
    }
    if (!x.connected()) return "cannot open the display " + desktop.display();
    return {};
}

void Desk::start_tavrin(bool signed_in) {
    if (signed_in) home.sign_in();
    // An existing settings.json is kept; the default settings are written only when there is none.
    if (!std::filesystem::exists(home.store_folder() / "settings.json")) home.settings();
    tavrin = std::make_unique<TavrinProcess>(build_facts().tavrin_binary, home, desktop.environment());
}

bool Desk::open_entry() {
    entry = std::make_unique<EntryWindow>(build_facts().entry_binary, desktop.environment());
    // The result tells whether the entry window gained the focus.
    return entry->wait_focused();
}

// For example "hi" gives {"confidence":0.97,"format_type":"plain","text":"hi"} in the order
// fw::Json dumps keys.
std::string transcript_reply(const std::string& text) {
    return fw::Json{{"text", text}, {"format_type", "plain"}, {"confidence", 0.97}}.dump();
}

}  // namespace tavrin::e2e

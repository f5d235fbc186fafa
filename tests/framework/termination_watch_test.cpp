// The end a desktop asks for (SIGTERM at logout, SIGINT from a terminal) reaches a program
// whose main thread is stuck: a real process whose set-up never ends still ends, with exit
// code 0, and leaves no single-instance socket for the next launch to hand over to.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "framework/termination.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/scoped_test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TerminationWatch, ASignalEndsAStartStuckInItsSetUp) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        tavrin::test::TempDir runtime("tavrin-termination");
        ::chmod(runtime.path().c_str(), 0700);
        tavrin::test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
        const fs::path socket = runtime.path() / "com.example.restarthost.sock";

        tavrin::test_support::ChildProcess host(TAVRIN_HUNG_SETUP_HOST, {TAVRIN_HUNG_SETUP_HOST});
        ASSERT_EQ(host.read_line(), "1.0.3");
        ASSERT_EQ(host.read_line(), "setting up");
        ASSERT_TRUE(fs::exists(socket));
        ::kill(host.pid(), signal);
        // The watcher gives the loop its chance first.
        EXPECT_EQ(host.wait(fw::kTerminationAnswerWait + 20s), 0);
        EXPECT_FALSE(fs::exists(socket));
    }
}

}  // namespace

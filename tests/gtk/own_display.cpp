// Cases that type with XTest, move the keyboard focus or click run on an X server of their own
// when TAVRIN_TEST_OWN_DISPLAY is set (to "gl" for one with GLX): keyboard focus, grabs and the pointer are one per display,
// and cases running beside them on a shared display would take each other's keys.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

class OwnDisplay final : public ::testing::Environment {
public:
    void SetUp() override {
        const char* own = std::getenv("TAVRIN_TEST_OWN_DISPLAY");
        if (!own) return;
        // "gl": the cases tell how WebKit draws, and WebKit draws with GL only where GLX is.
        const bool with_gl = std::string(own) == "gl";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        server_ = ::fork();
        if (server_ == 0) {
            ::close(ready[0]);
            const std::string fd = std::to_string(ready[1]);
            // Else no GLX: the cases draw nothing with GL through the server, which would
            // otherwise load Mesa's software GL at every start.
            if (with_gl) {
                ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
                         "tcp", "-noreset", static_cast<char*>(nullptr));
            } else {
                ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
                         "tcp", "-noreset", "-extension", "GLX", static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        ::close(ready[1]);
        ASSERT_GT(server_, 0);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            pollfd readable{ready[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[16];
            const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(ready[0]);
        ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb never reported its display";
        ::setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
    }

    void TearDown() override {
        if (server_ <= 0) return;
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
        server_ = -1;
    }

private:
    pid_t server_ = -1;
};

[[maybe_unused]] ::testing::Environment* const kOwnDisplay = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace

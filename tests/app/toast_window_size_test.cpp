// The toast window's height as its page asks for it: it grows upwards for longer texts, with
// its width and bottom edge kept, is held between one and three lines, and goes back to the
// one-line size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/toast_window_size.hpp"

namespace tavrin::test {
namespace {

class ToastWindowSizeTest : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override {
        app.backend().set_monitors({fw::Monitor{"primary", {0, 0}, {1920, 1080}, GetParam()}});
        // Where set-up places it above the pill at (900, 1010) on this monitor.
        toast = app.handle().get_window("toast");
        ASSERT_TRUE(toast);
        ASSERT_TRUE(toast->set_size(kToastWidth, kToastHeight).ok());
        ASSERT_TRUE(toast->set_position(fw::LogicalPosition{760, 956}).ok());
    }
    // Logical bounds: x, y, width, height.
    std::vector<double> bounds() {
        const double scale = GetParam();
        auto position = toast->outer_position().value();
        auto size = toast->outer_size().value();
        return {position.x / scale, position.y / scale, size.width / scale, size.height / scale};
    }

    RecordingApp app;
    std::optional<fw::Window> toast;
};

TEST_P(ToastWindowSizeTest, GrowsUpwardsAndComesBackToOneLine) {
    struct Step {
        fw::Json height;
        std::vector<double> bounds;
    };
    const std::vector<Step> steps = {
        {68, {760, 936, 400, 68}},    // two lines
        {88, {760, 916, 400, 88}},    // three lines
        {300, {760, 916, 400, 88}},   // never above three lines
        {48, {760, 956, 400, 48}},    // back to one line, bottom edge where it was
        {10, {760, 956, 400, 48}},    // never below one line
        {67.6, {760, 936, 400, 68}},  // whole pixels
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.height.dump());
        auto reply = app.call("set_toast_window_height", {{"height", step.height}});
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_TRUE(reply.value().is_null());
        EXPECT_EQ(bounds(), step.bounds);
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, ToastWindowSizeTest, ::testing::Values(1.0, 2.0));

TEST(ToastWindowSize, RefusesAHeightThatIsNotANumberAndAnswersNullWithoutAWindow) {
    RecordingApp app;
    for (const fw::Json& args : {fw::Json::object(), fw::Json{{"height", "68"}}}) {
        auto refused = app.call("set_toast_window_height", args);
        ASSERT_FALSE(refused.ok()) << args.dump();
        EXPECT_NE(refused.error().find("invalid args `height` for command `set_toast_window_height`"),
                  std::string::npos)
            << refused.error();
    }
    RecordingApp without(windows_only({"dashboard"}));
    auto reply = without.call("set_toast_window_height", {{"height", 68}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply.value().is_null());
}

}  // namespace
}  // namespace tavrin::test

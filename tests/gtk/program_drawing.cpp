// The GTK cases draw their pages as the program does: every page on the CPU (the program's
// main switches WebKit's compositing off before GTK starts). Done here, before any case and
// before WebKit reads the switch; the drawing cases set their own.
#include <gtest/gtest.h>

#include "framework/gtk/gtk_backend.hpp"

namespace {

class ProgramDrawing final : public ::testing::Environment {
public:
    void SetUp() override { fw::gtk::draw_pages_on_the_cpu(); }
};

[[maybe_unused]] ::testing::Environment* const kProgramDrawing =
    ::testing::AddGlobalTestEnvironment(new ProgramDrawing);

}  // namespace

// Start at login as an XDG autostart entry in a temporary configuration folder: the entry is
// written whole with mode 0644 and runs this very program, hidden or switched-off entries do not
// count, and Exec= quoting survives the way desktops read it back.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../framework/gtk/xdg_autostart.hpp"
#include "support/file_text.hpp"
#include "support/scoped_test_env.hpp"
#include "desktop_test_support.hpp"

namespace fw::gtk::testing {
namespace {

namespace fs = std::filesystem;
using tavrin::test::read_file;
using tavrin::test::ScopedEnv;
using tavrin::test::TempDir;

// Member order matters: root_ must exist before config_home_ reads its path, and host_ and link_
// before autostart_ takes link_. Destruction runs in reverse, so XDG_CONFIG_HOME is restored
// before the temporary folder goes.
class XdgAutostartTest : public ::testing::Test {
protected:
    // The test at 420 shows that a link without an attached host is refused, so every other test
    // depends on this attach.
    void SetUp() override { link_.attach(&host_); }
    fs::path entry_in(const fs::path& config) const { return config / "autostart" / "org.example.DeskTest.desktop"; }

    TempDir root_{"tavrin-autostart"};
    ScopedEnv config_home_{"XDG_CONFIG_HOME", (root_.path() / "config").string()};
    RecordingHost host_;
    HostLink link_;
    XdgAutostart autostart_{link_};
};

TEST_F(XdgAutostartTest, EnableWritesAnEntryThatRunsThisProgramAndDisableRemovesIt) {
    const fs::path entry = entry_in(root_.path() / "config");
    // With no entry in the fresh folder, is_enabled answers false rather than an error.
    ASSERT_EQ(autostart_.is_enabled().value(), false);

    ASSERT_TRUE(autostart_.enable());
    EXPECT_EQ(autostart_.is_enabled().value(), true);
    struct stat info {};
    ASSERT_EQ(::stat(entry.c_str(), &info), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so 0644 is compared exactly.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // /proc/self/exe names the running test binary, which the Exec line must start.
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Desk Test\nExec=" +
                                    desktop_exec_value(program) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Nothing half-written is left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(autostart_.enable());  // again: still one entry, still enabled
    EXPECT_EQ(autostart_.is_enabled().value(), true);

    ASSERT_TRUE(autostart_.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(autostart_.is_enabled().value(), false);
    EXPECT_TRUE(autostart_.disable());  // nothing to remove is fine
}

TEST_F(XdgAutostartTest, WithoutAnAbsoluteConfigHomeTheEntryGoesUnderHome) {
    // These are the three unusable values: unset, empty and relative. Each must fall back to
    // $HOME/.config.
    for (const char* config_home : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        ScopedEnv home("HOME", (root_.path() / "home").string());
        std::optional<ScopedEnv> unset;
        // The nullptr row passes nullopt, so the variable is removed for that pass. Both ScopedEnv
        // objects are restored at the end of each pass.
        unset.emplace("XDG_CONFIG_HOME", config_home ? std::optional<std::string>(config_home) : std::nullopt);
        ASSERT_TRUE(autostart_.enable()) << (config_home ? config_home : "(unset)");
        EXPECT_TRUE(fs::exists(entry_in(root_.path() / "home" / ".config")));
        ASSERT_TRUE(autostart_.disable());
        EXPECT_FALSE(fs::exists(entry_in(root_.path() / "home" / ".config")));
    }
}

TEST_F(XdgAutostartTest, HiddenOrSwitchedOffEntriesAreNotEnabledAndEnableRestoresThem) {
    const fs::path entry = entry_in(root_.path() / "config");
    struct Case {
        const char* extra;
        bool enabled;
    };
    const Case cases[] = {
        {"", true},
        {"Hidden=true\n", false},
        {"Hidden=false\n", true},
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"X-GNOME-Autostart-enabled=true\n", true},
    };
    fs::create_directories(entry.parent_path());
    for (const auto& c : cases) {
        // Each pass overwrites the file with some other program's entry plus one extra key. enable
        // must then leave it enabled whatever that key said.
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Someone\nExec=/bin/true\n" << c.extra;
        EXPECT_EQ(autostart_.is_enabled().value(), c.enabled) << c.extra;
        ASSERT_TRUE(autostart_.enable());
        EXPECT_EQ(autostart_.is_enabled().value(), true) << c.extra;
    }
    // Not an entry a session would read at all.
    std::ofstream(entry) << "this is not a key file\n";
    // An unparsable file reads as not enabled, not as a failure.
    EXPECT_EQ(autostart_.is_enabled().value(), false);
}

TEST_F(XdgAutostartTest, AnApplicationWithoutAUsableIdentifierIsRefused) {
    HostLink unattached;
    XdgAutostart nameless(unattached);
    EXPECT_FALSE(nameless.enable());
    // Here is_enabled itself fails, not just answering false.
    EXPECT_FALSE(nameless.is_enabled());
}

struct ExecCase {
    const char* program;
    const char* written;  // what the file holds after Exec=
};

TEST(DesktopExecValue, QuotesWhatDesktopEntriesReserveAndReadsBackToTheSamePath) {
    const ExecCase cases[] = {
        {"/usr/bin/tavrin", "/usr/bin/tavrin"},
        {"/opt/My Apps/tavrin", R"("/opt/My Apps/tavrin")"},
        {"/opt/it's/tavrin", R"("/opt/it's/tavrin")"},
        {"/opt/a\"b$c`d\\e/tavrin", R"("/opt/a\\"b\\$c\\`d\\\\e/tavrin")"},
        {"/opt/100%/tavrin", "/opt/100%%/tavrin"},
        {"/opt/new\nline/tab\there", R"("/opt/new\nline/tab\there")"},
        {"/opt/x;y|z&(w)*?#~<>/tavrin", R"("/opt/x;y|z&(w)*?#~<>/tavrin")"},
    };
    for (const auto& c : cases) {
        const std::string written = desktop_exec_value(c.program);
        EXPECT_EQ(written, c.written) << c.program;

        // Read back as a desktop does: key-file escapes, then "%%", then the quoting.
        const std::string line = "[Desktop Entry]\nExec=" + written + "\n";
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(file, line.data(), line.size(), G_KEY_FILE_NONE, nullptr));
        gchar* value = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        g_key_file_free(file);
        ASSERT_NE(value, nullptr);
        std::string unescaped = value;
        g_free(value);
        // Each %% loses one %. The ++at steps past the % that is kept, so "%%%%" becomes "%%", not
        // "%".
        for (std::size_t at = 0; (at = unescaped.find("%%", at)) != std::string::npos; ++at) unescaped.erase(at, 1);
        gchar** argv = nullptr;
        gint argc = 0;
        // Shell-style parsing must give back exactly one argument equal to the original path,
        // including the newline and tab row, whose key-file \n and \t escapes are decoded while
        // loading.
        ASSERT_TRUE(g_shell_parse_argv(unescaped.c_str(), &argc, &argv, nullptr)) << written;
        EXPECT_EQ(argc, 1) << written;
        EXPECT_STREQ(argv[0], c.program) << written;
        g_strfreev(argv);
    }
}

}  // namespace
}  // namespace fw::gtk::testing

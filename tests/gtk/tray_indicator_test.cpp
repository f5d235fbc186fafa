// Tray icons as a tray host sees them, through a fake StatusNotifierWatcher on this process's
// own session bus: the item registers with its title and icon file, its D-Bus menu is the menu
// model (labels, enabled flags, check states, submenus, separators), a clicked item reaches the
// handler with its id on the main thread, and a new menu replaces the old one whole.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../framework/gtk/tray_icon_files.hpp"
#include "../../framework/gtk/tray_indicator.hpp"
#include "desktop_test_support.hpp"
#include "fake_tray_watcher.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/image.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/scoped_test_env.hpp"
#include "x11_test_desktop.hpp"

// The indicator library asks for the session bus and watches the tray host's name at the same
// time, and registers its item only if the bus answer comes first. On a busy machine the host's
// name can be seen first. This stands in for GIO's g_bus_get, which it calls, for everyone; when
// armed, the library's next call gets its answer half a second late, which makes that order certain.
namespace {

std::atomic<bool> hold_library_bus_answer{false};

struct HeldAnswer {
    GAsyncReadyCallback callback;
    gpointer user_data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};

void deliver_late(GObject* source, GAsyncResult* result, gpointer data) {
    auto* held = static_cast<HeldAnswer*>(data);
    held->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
    held->result = G_ASYNC_RESULT(g_object_ref(result));
    g_timeout_add(
        500,
        [](gpointer pending) -> gboolean {
            std::unique_ptr<HeldAnswer> answer(static_cast<HeldAnswer*>(pending));
            answer->callback(answer->source, answer->result, answer->user_data);
            if (answer->source) g_object_unref(answer->source);
            g_object_unref(answer->result);
            return G_SOURCE_REMOVE;
        },
        held);
}

bool called_from_the_indicator_library(void* caller) {
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname &&
           std::string(info.dli_fname).find("appindicator") != std::string::npos;
}

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
    if (called_from_the_indicator_library(__builtin_return_address(0)) && hold_library_bus_answer.exchange(false)) {
        real(bus_type, cancellable, deliver_late, new HeldAnswer{callback, user_data});
        return;
    }
    real(bus_type, cancellable, callback, user_data);
}

namespace fw::gtk::testing {
namespace {

namespace fs = std::filesystem;

// Icon files go to a fresh runtime folder, not the user's; it goes when the process ends.
struct PrivateRuntimeFolder {
    PrivateRuntimeFolder() { setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1); }
    tavrin::test::TempDir folder{"tavrin-tray-tests"};
};
const PrivateRuntimeFolder kPrivateRuntimeFolder;

// One entry of a D-Bus menu layout.
struct LayoutItem {
    int id = 0;
    std::map<std::string, std::string> properties;  // printed values
    std::vector<LayoutItem> children;
};

LayoutItem parse_layout(GVariant* node) {
    LayoutItem item;
    GVariant* properties = nullptr;
    GVariantIter* children = nullptr;
    g_variant_get(node, "(i@a{sv}av)", &item.id, &properties, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            item.properties[key] = g_variant_get_string(value, nullptr);
        } else {
            gchar* printed = g_variant_print(value, FALSE);
            item.properties[key] = printed;
            g_free(printed);
        }
        g_variant_unref(value);
    }
    g_variant_unref(properties);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
        item.children.push_back(parse_layout(child));
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    return item;
}

std::string property(const LayoutItem& item, const std::string& key) {
    auto found = item.properties.find(key);
    return found == item.properties.end() ? std::string() : found->second;
}

// One line per visible entry, indented by depth: the label, then what a host shows of it.
void describe(const LayoutItem& item, int depth, std::ostringstream& out) {
    for (const auto& child : item.children) {
        if (property(child, "visible") == "false") continue;
        out << std::string(static_cast<std::size_t>(depth) * 2, ' ');
        if (property(child, "type") == "separator") {
            out << "---";
        } else {
            out << property(child, "label");
        }
        if (property(child, "enabled") == "false") out << " (disabled)";
        if (property(child, "toggle-type") == "checkmark") {
            out << (property(child, "toggle-state") == "1" ? " [x]" : " [ ]");
        }
        if (property(child, "children-display") == "submenu") out << " >";
        out << "\n";
        describe(child, depth + 1, out);
    }
}

// The menu's entry ids by label, at every depth.
void ids_by_label(const LayoutItem& item, std::map<std::string, int>& out) {
    for (const auto& child : item.children) {
        out[property(child, "label")] = child.id;
        ids_by_label(child, out);
    }
}

const Menu kFirstMenu = {
    MenuItem::submenu(
        "modes", "Recording Mode", true,
        {MenuItem::check("mode_toggle", "Toggle", true), MenuItem::check("mode_ptt", "Push-to-Talk", false),
         MenuItem::check("mode_odd", "alsa_input.usb-Mic_1", false)}),
    MenuItem::submenu("locked", "Locked Away", false, {MenuItem::normal("inside", "Inside")}),
    MenuItem::separator(),
    MenuItem::normal("open", "Open Window"),
    MenuItem::normal("later", "Not Yet", false),
    MenuItem::check("muted", "Muted", true, false),
    MenuItem::separator(),
    MenuItem::normal("quit", "Quit"),
};

const char* kFirstMenuSeen =
    "Recording Mode >\n"
    "  Toggle [x]\n"
    "  Push-to-Talk [ ]\n"
    "  alsa__input.usb-Mic__1 [ ]\n"  // doubled: a host reads a single one as an access key
    "Locked Away (disabled) >\n"
    "  Inside\n"
    "---\n"
    "Open Window\n"
    "Not Yet (disabled)\n"
    "Muted (disabled) [x]\n"
    "---\n"
    "Quit\n";

RgbaImage small_icon() {
    RgbaImage image;
    image.width = 3;
    image.height = 2;
    image.rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 200, 100, 50, 255, 1, 2, 3, 4};
    return image;
}

class IndicatorTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_available()) << "these tests need an X display (DISPLAY)";
        link_.attach(&host_);
    }

    TrayIconOptions options(Menu menu = kFirstMenu) const {
        TrayIconOptions made;
        made.id = "main";
        made.tooltip = "Desk Test";
        made.icon = small_icon();
        made.menu = std::move(menu);
        return made;
    }

    // Creates the icon and waits until the watcher has seen it register and its menu answers. The
    // menu goes on the bus once the library has its own connection, which may come after the
    // registration; a host then reads it when told the layout changed.
    ItemAddress create_registered() {
        EXPECT_TRUE(tray_.create(options()));
        EXPECT_TRUE(pump_until([&] { return !watcher_.items().empty(); })) << "the item never registered";
        if (watcher_.items().empty()) return {};
        const ItemAddress item = watcher_.items().front();
        EXPECT_TRUE(pump_until([&] { return !layout(item).children.empty(); })) << "the menu never answered";
        return item;
    }

    GVariant* item_property(const ItemAddress& item, const char* name) {
        GVariant* reply =
            call_pumping(watcher_.connection(), item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    std::string item_string(const ItemAddress& item, const char* name) {
        GVariant* value = item_property(item, name);
        if (!value) return "(none)";
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(value, nullptr)
                               : "(not a string)";
        g_variant_unref(value);
        return text;
    }

    LayoutItem layout(const ItemAddress& item) {
        GVariant* reply =
            call_pumping(watcher_.connection(), item.bus_name, item_string(item, "Menu"), "com.canonical.dbusmenu",
                         "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return {};
        guint32 revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
        LayoutItem parsed = parse_layout(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return parsed;
    }
    std::string seen_menu(const ItemAddress& item) {
        std::ostringstream out;
        describe(layout(item), 0, out);
        return out.str();
    }

    void click(const ItemAddress& item, int entry) {
        GVariant* reply =
            call_pumping(watcher_.connection(), item.bus_name, item_string(item, "Menu"), "com.canonical.dbusmenu",
                         "Event", g_variant_new("(isvu)", entry, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
    }

    FakeTrayWatcher watcher_;
    RecordingHost host_;
    HostLink link_;
    IndicatorTray tray_{std::make_shared<MainThread>(), link_};
};

TEST_F(IndicatorTrayTest, TheItemRegistersWithItsTitleAndAPrivateIconFileOfItsPixels) {
    const ItemAddress item = create_registered();
    // Registered from this process's own session connection, the one the library uses.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(item.bus_name, g_dbus_connection_get_unique_name(session));
    g_object_unref(session);
    EXPECT_EQ(item_string(item, "Id"), "org.example.DeskTest-main");
    EXPECT_EQ(item_string(item, "Title"), "Desk Test");
    EXPECT_EQ(item_string(item, "Status"), "Active");

    const fs::path icon = item_string(item, "IconName");
    ASSERT_TRUE(icon.is_absolute()) << icon;
    EXPECT_EQ(icon.parent_path().parent_path(), fs::path(g_get_user_runtime_dir()));
    struct stat info {};
    ASSERT_EQ(::stat(icon.parent_path().c_str(), &info), 0) << icon;
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string file = tavrin::test::read_file(icon);
    const std::vector<std::uint8_t> png(file.begin(), file.end());
    auto decoded = decode_png(png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value().width, 3u);
    EXPECT_EQ(decoded.value().height, 2u);
    EXPECT_EQ(decoded.value().rgba, small_icon().rgba);

    EXPECT_TRUE(tray_.exists("main"));
    EXPECT_FALSE(tray_.exists("other"));
    ASSERT_TRUE(tray_.set_tooltip("main", "Desk Test is listening"));
    EXPECT_TRUE(pump_until([&] { return item_string(item, "Title") == "Desk Test is listening"; }));
}

TEST_F(IndicatorTrayTest, AnIconWhoseBusAnswerCameAfterTheHostsNameStillReachesItWhole) {
    hold_library_bus_answer = true;
    const ItemAddress item = create_registered();
    EXPECT_FALSE(hold_library_bus_answer) << "the library did not ask for the bus as this case expects";
    EXPECT_EQ(item_string(item, "Id"), "org.example.DeskTest-main");
    EXPECT_EQ(item_string(item, "Title"), "Desk Test");
    EXPECT_EQ(seen_menu(item), kFirstMenuSeen);
    EXPECT_TRUE(tray_.any_icon_registered());
    // The icon made again still follows what is asked of it.
    ASSERT_TRUE(tray_.set_tooltip("main", "Desk Test is listening"));
    EXPECT_TRUE(pump_until([&] { return item_string(item, "Title") == "Desk Test is listening"; }));
}

TEST_F(IndicatorTrayTest, TheMenuAHostSeesIsTheModel) {
    const ItemAddress item = create_registered();
    EXPECT_EQ(seen_menu(item), kFirstMenuSeen);
    // Setting the check states while building fired nothing.
    EXPECT_TRUE(host_.menu_events.empty());
}

TEST_F(IndicatorTrayTest, ClickedItemsReachTheHandlerWithTheirIdsAndUnreachableOnesDoNot) {
    const ItemAddress item = create_registered();
    std::map<std::string, int> ids;
    ids_by_label(layout(item), ids);

    // Disabled, or inside a disabled submenu: a host should not send these, and they do nothing.
    click(item, ids.at("Not Yet"));
    click(item, ids.at("Inside"));
    click(item, ids.at("Muted"));
    click(item, ids.at("Push-to-Talk"));
    click(item, ids.at("Quit"));
    ASSERT_TRUE(pump_until([&] { return host_.menu_events.size() >= 2; }));
    EXPECT_EQ(host_.menu_events, (std::vector<MenuEventSeen>{{"main", "mode_ptt", true}, {"main", "quit", true}}));
    // The clicked check item shows its new state; the disabled one kept its own.
    std::string toggled = kFirstMenuSeen;
    toggled.replace(toggled.find("Push-to-Talk [ ]"), 16, "Push-to-Talk [x]");
    EXPECT_EQ(seen_menu(item), toggled);

    // The host's middle click (secondary activate) is the first enabled plain item.
    GVariant* reply = call_pumping(watcher_.connection(), item.bus_name, item.path, "org.kde.StatusNotifierItem",
                                   "SecondaryActivate", g_variant_new("(ii)", 0, 0));
    if (reply) g_variant_unref(reply);
    ASSERT_TRUE(pump_until([&] { return host_.menu_events.size() >= 3; }));
    EXPECT_EQ(host_.menu_events.back(), (MenuEventSeen{"main", "open", true}));
    EXPECT_EQ(host_.icon_events, 0);
}

TEST_F(IndicatorTrayTest, ANewMenuReplacesTheOldOneWhole) {
    const ItemAddress item = create_registered();
    std::map<std::string, int> old_ids;
    ids_by_label(layout(item), old_ids);

    ASSERT_TRUE(
        tray_.set_menu("main", {MenuItem::check("fresh", "Fresh Start", false), MenuItem::normal("bye", "Bye")}));
    EXPECT_TRUE(pump_until([&] { return seen_menu(item) == "Fresh Start [ ]\nBye\n"; })) << seen_menu(item);

    std::map<std::string, int> ids;
    ids_by_label(layout(item), ids);
    click(item, old_ids.at("Quit"));  // gone with the old menu
    click(item, ids.at("Fresh Start"));
    ASSERT_TRUE(pump_until([&] { return !host_.menu_events.empty(); }));
    EXPECT_EQ(host_.menu_events, (std::vector<MenuEventSeen>{{"main", "fresh", true}}));
}

TEST_F(IndicatorTrayTest, UnknownAndDuplicateIconsAreRefused) {
    ASSERT_TRUE(tray_.create(options()));
    const Status again = tray_.create(options());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "tray icon main already exists");
    EXPECT_EQ(tray_.set_menu("nope", {}).error(), "tray icon nope not found");
    EXPECT_EQ(tray_.set_tooltip("nope", "x").error(), "tray icon nope not found");

    TrayIconOptions nameless = options();
    nameless.id.clear();
    EXPECT_EQ(tray_.create(nameless).error(), "a tray icon needs an id");

    TrayIconOptions broken = options();
    broken.id = "broken";
    broken.icon.rgba.pop_back();
    const Status refused = tray_.create(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the tray icon is not 3x2 RGBA pixels (23 bytes)");
    EXPECT_FALSE(tray_.exists("broken"));
}

TEST(IndicatorTrayWithoutHost, TheIconWaitsForATrayHostThatComesLater) {
    ASSERT_TRUE(display_available()) << "these tests need an X display (DISPLAY)";
    RecordingHost host;
    HostLink link;
    link.attach(&host);
    IndicatorTray tray(std::make_shared<MainThread>(), link);
    TrayIconOptions options;
    options.id = "main";
    options.tooltip = "Desk Test";
    options.icon = small_icon();
    options.menu = kFirstMenu;
    ASSERT_TRUE(tray.create(options));
    // Long enough for the library to fall back to an icon of its own while no host is there.
    pump_for(1s);
    EXPECT_TRUE(tray.exists("main"));
    ASSERT_TRUE(tray.set_menu("main", {MenuItem::normal("bye", "Bye")}));

    FakeTrayWatcher watcher;
    EXPECT_TRUE(pump_until([&] { return !watcher.items().empty(); })) << "the item never registered";
}

// A host that serves one page for every window and notes, at each page request, whether the
// tray host had already seen the icon register.
class PageHost final : public BackendHost {
public:
    explicit PageHost(const FakeTrayWatcher* watcher) : watcher_(watcher) {}
    void page_invoke(Invoke call) override { call.resolver.reject("no commands here"); }
    void window_event(const std::string&, WindowEvent&) override {}
    void window_destroyed(const std::string&) override {}
    void shortcut_event(const Shortcut&, ShortcutState) override {}
    void tray_menu_event(const std::string&, const std::string&) override {}
    void tray_icon_event(const std::string&, const TrayEvent&) override {}
    std::optional<Asset> asset(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (watcher_ && watcher_->items().empty()) ++before_registration_;
        return Asset{"text/html; charset=utf-8", "<!doctype html><title>page</title>"};
    }
    std::string app_identifier() const override { return "org.example.DeskTest"; }
    std::string app_name() const override { return "Desk Test"; }

    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int before_registration() const {
        std::lock_guard lock(mutex_);
        return before_registration_;
    }

private:
    const FakeTrayWatcher* watcher_;
    mutable std::mutex mutex_;
    int requests_ = 0;
    int before_registration_ = 0;
};

// As an application starts: two windows made before the loop runs, then in its first job the
// tray icon, a third window and a show; the loop ends once all three pages were asked for.
void start_like_an_application(PageHost& host, bool show_main, const std::function<void()>& before_quit = {},
                               GtkBackendOptions backend_options = {}) {
    auto backend = make_backend(backend_options);
    backend->attach(&host);
    const auto window = [](const std::string& label) {
        WindowOptions options;
        options.label = label;
        options.url = WebviewUrl::app("index.html");
        // Titles of their own: tests running beside this one have windows of their own.
        options.title = "tray-first " + label;
        options.visible = false;
        return options;
    };
    ASSERT_TRUE(backend->create_window(window("dashboard")).ok());
    ASSERT_TRUE(backend->create_window(window("onboarding")).ok());
    std::thread driver;
    (void)backend->run_loop([&] {
        TrayIconOptions icon;
        icon.id = "main";
        icon.tooltip = "Desk Test";
        icon.icon = small_icon();
        icon.menu = kFirstMenu;
        EXPECT_TRUE(backend->tray().create(icon));
        auto main = backend->create_window(window("main"));
        EXPECT_TRUE(main.ok()) << main.error();
        if (main.ok() && show_main) {
            EXPECT_TRUE(main.value()->show());
            // Asked to be shown, it says so even while its page has not started.
            EXPECT_EQ(main.value()->is_visible().value_or(false), true);
        }
        driver = std::thread([&] {
            (void)tavrin::test::eventually([&] { return host.requests() >= 3; }, kDeadline, 5ms);
            if (before_quit) before_quit();
            backend->quit(0);
        });
    });
    if (driver.joinable()) driver.join();
}

TEST(TrayIndicatorFirst, TheIconReachesTheTrayHostBeforeAnyWindowsPageStarts) {
    ASSERT_TRUE(display_available()) << "these tests need an X display (DISPLAY)";
    DisplayProbe display;
    FakeTrayWatcher watcher;
    std::optional<bool> shown_at_registration;
    watcher.on_register = [&] {
        if (!shown_at_registration) shown_at_registration = display.shows_window_titled("tray-first main");
    };
    PageHost host(&watcher);
    bool shown_later = false;
    // The host answers; a loaded machine may take longer than the usual wait for a silent one.
    GtkBackendOptions patient;
    patient.tray_first_wait = kDeadline;
    start_like_an_application(
        host, true,
        [&] {
            shown_later = tavrin::test::eventually([&] { return display.shows_window_titled("tray-first main"); },
                                                   kDeadline, 10ms);
        },
        patient);
    EXPECT_EQ(host.requests(), 3);
    EXPECT_EQ(watcher.items().size(), 1u);
    EXPECT_EQ(host.before_registration(), 0) << "a page was asked for before the icon registered";
    ASSERT_TRUE(shown_at_registration.has_value());
    EXPECT_FALSE(*shown_at_registration) << "the window was on screen before the icon registered";
    EXPECT_TRUE(shown_later) << "the window never came on screen";
}

TEST(TrayIndicatorFirst, WithoutATrayHostThePagesStartAnyway) {
    ASSERT_TRUE(display_available()) << "these tests need an X display (DISPLAY)";
    PageHost host(nullptr);
    start_like_an_application(host, false);
    EXPECT_EQ(host.requests(), 3);
}

TEST(TrayIconFiles, FoldersOfEndedProcessesAreSweptAndTheirOwnGoesWithThem) {
    const fs::path runtime = g_get_user_runtime_dir();
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string prefix = "org.example.Sweep-tray-";
    const fs::path of_ended = runtime / (prefix + std::to_string(ended) + "-aaaaaa");
    const fs::path of_this_before = runtime / (prefix + std::to_string(::getpid()) + "-bbbbbb");
    const fs::path of_running = runtime / (prefix + std::to_string(::getppid()) + "-cccccc");
    const fs::path of_other_app = runtime / ("org.example.Other-tray-" + std::to_string(ended) + "-dddddd");
    for (const auto& folder : {of_ended, of_this_before, of_running, of_other_app}) fs::create_directories(folder);

    fs::path written;
    {
        TrayIconFiles files("org.example.Sweep");
        auto icon = files.write("main", small_icon());
        ASSERT_TRUE(icon) << icon.error();
        written = icon.value().path;
        EXPECT_TRUE(fs::exists(written));
        EXPECT_FALSE(fs::exists(of_ended));
        EXPECT_FALSE(fs::exists(of_this_before));
        EXPECT_TRUE(fs::exists(of_running));
        EXPECT_TRUE(fs::exists(of_other_app));
    }
    EXPECT_FALSE(fs::exists(written.parent_path()));
    fs::remove_all(of_running);
    fs::remove_all(of_other_app);
}

}  // namespace
}  // namespace fw::gtk::testing

// What pages keep in local storage lasts when the web views go and come back with the same
// website-data folders (as across restarts), and stays apart from other folders.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../support/scoped_test_env.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "page_test_harness.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;
namespace fs = std::filesystem;

constexpr auto kDeadline = 20s;

// Serves one page and keeps what its "report" calls carry.
class StorageHost final : public tavrin::test::PageOnlyHost {
public:
    explicit StorageHost(std::string page) : page_(std::move(page)) {}

    void page_invoke(fw::Invoke call) override {
        if (call.command == "report") {
            {
                std::lock_guard lock(mutex_);
                report_ = call.args;
            }
            changed_.notify_all();
            call.resolver.resolve(nullptr);
            return;
        }
        call.resolver.reject("unknown command " + call.command);
    }
    std::optional<fw::Asset> asset(const std::string& path) override {
        if (path != "index.html") return std::nullopt;
        return fw::Asset{"text/html", "<!doctype html><meta charset=\"utf-8\"><script>" + page_ + "</script>"};
    }

    std::optional<Json> wait_report() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kDeadline, [&] { return report_.has_value(); });
        return report_;
    }

private:
    const std::string page_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Json> report_;
};

// One life of the web views: a backend with these folders opens the page, waits for its
// report, and is torn down with its web context.
std::optional<Json> run_page(const fw::gtk::GtkBackendOptions& folders, const std::string& page) {
    StorageHost host(page);
    auto backend = fw::gtk::make_backend(folders);
    backend->attach(&host);
    std::optional<Json> report;
    fw::WindowOptions options;
    options.label = "storage";
    options.url = fw::WebviewUrl::app("index.html");
    options.visible = false;
    std::shared_ptr<fw::WindowBackend> window;
    tavrin::test::run_with_driver(
        *backend, [&] { window = tavrin::test::open_window(*backend, options); }, [&] { report = host.wait_report(); });
    window.reset();
    backend.reset();
    return report;
}

fw::gtk::GtkBackendOptions folders_in(const fs::path& root) {
    return {root / "data" / "webview", root / "cache" / "webview"};
}

constexpr const char* kWrite = R"JS(
localStorage.setItem("lastUpdateCheck", "1765800000000");
window.__TAVRIN__.invoke("report", { written: localStorage.getItem("lastUpdateCheck") });
)JS";
constexpr const char* kRead = R"JS(
window.__TAVRIN__.invoke("report", { read: localStorage.getItem("lastUpdateCheck") });
)JS";

TEST(WebsiteData, LocalStorageOutlivesTheWebContextInItsOwnFolder) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    tavrin::test::TempDir root{"tavrin-website-data"};
    const auto folders = folders_in(root.path());

    auto written = run_page(folders, kWrite);
    ASSERT_TRUE(written) << "the writing page never reported";
    EXPECT_EQ((*written)["written"], "1765800000000");
    ASSERT_TRUE(fs::is_directory(folders.website_data_dir));
    EXPECT_FALSE(fs::is_empty(folders.website_data_dir)) << "nothing was kept in the data folder";

    auto read = run_page(folders, kRead);
    ASSERT_TRUE(read) << "the reading page never reported";
    EXPECT_EQ((*read)["read"], "1765800000000");

    // Other folders start empty: what was read came from this one.
    tavrin::test::TempDir other{"tavrin-website-data"};
    auto elsewhere = run_page(folders_in(other.path()), kRead);
    ASSERT_TRUE(elsewhere) << "the reading page never reported";
    EXPECT_EQ((*elsewhere)["read"], nullptr);
}

}  // namespace

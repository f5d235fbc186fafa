// The updater plug-in end to end on loopback: the manifest and package from a fake update
// server, signatures made with the minisign program, the program's shared HTTP client, and a
// temporary program folder that only a genuine, newer update may change.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "framework/headless/headless_backend.hpp"
#include "framework/plugins.hpp"
#include "framework/update.hpp"
#include "services/http_client.hpp"
#include "services/update_http.hpp"
#include "support/case_name.hpp"
#include "support/child_process.hpp"
#include "support/fake_stt_server.hpp"
#include "support/fake_update_server.hpp"
#include "support/file_text.hpp"
#include "support/minisign_keys.hpp"
#include "support/scoped_test_env.hpp"
#include "support/tar_gz.hpp"
#include "support/unwritable_folder.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test_support::FakeUpdateServer;
using test_support::MinisignKeys;
using test_support::TarEntry;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRunningVersion = "1.0.3";
constexpr const char* kOldProgram = "old program bytes";
constexpr const char* kChannel = "__CHANNEL__:7";

using Folder = std::map<std::string, std::string>;

// A file's contents as a failure prints them: short texts as they are, anything longer (the
// programs are tens of megabytes) by its size and a hash. A comparison of whole programs
// would print them, and the test framework's line diff of two such texts takes gigabytes.
std::string described(const std::string& content) {
    if (content.size() <= 64) return content;
    return std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(content));
}
Folder described(Folder files) {
    for (auto& [name, content] : files) content = described(content);
    return files;
}

// Each file of the folder, described; an installation record by the version it names. Files
// are read up to a bound: a larger one is told by its size alone.
Folder folder_contents(const fs::path& dir) {
    constexpr std::uintmax_t kReadLimit = 512u * 1024 * 1024;
    Folder files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        std::error_code error;
        const std::uintmax_t size = fs::file_size(entry.path(), error);
        if (error || size > kReadLimit) {
            files[name] = error ? "not a file" : std::to_string(size) + " bytes, not read";
            continue;
        }
        const std::string content = read_file(entry.path());
        const fw::Json record = name.ends_with(".pending") ? fw::Json::parse(content, nullptr, false) : fw::Json();
        if (record.is_object()) {
            files[name] = "record of " + record.value("version", std::string("?"));
        } else if (name.ends_with(".starting")) {
            // "<pid>\n<version>\n": the process differs from run to run.
            const std::string version = content.substr(content.find('\n') + 1);
            files[name] = "marker of " + version.substr(0, version.find('\n'));
        } else {
            files[name] = described(content);
        }
    }
    return files;
}

// One key pair for the whole run, made fresh, and a second one that this build does not trust.
class Keys {
public:
    static const Keys& get() {
        static const Keys keys;
        return keys;
    }
    const MinisignKeys& trusted() const { return trusted_; }
    const MinisignKeys& stranger() const { return stranger_; }

private:
    Keys() : dir_("tavrin-update-keys"), trusted_(dir_.path() / "trusted"), stranger_(dir_.path() / "stranger") {}
    test::TempDir dir_;
    MinisignKeys trusted_;
    MinisignKeys stranger_;
};

// What the server publishes and how the build is set up; the default is a genuine 2.0.0.
struct Scenario {
    // "http://127.0.0.1:<port>" of the fake server.
    std::string base_url;
    fw::plugins::UpdaterConfig config;
    std::string version = "2.0.0";
    std::string program = "new program 2.0.0";
    std::string package;
    std::string signature;
    fw::Json manifest;
    int manifest_status = 200;
    std::optional<std::string> manifest_body;  // raw text instead of the manifest
    std::optional<std::string> manifest_redirect;
    int package_status = 200;
};

fw::Json manifest_for(const Scenario& s) {
    return {
        {"version", s.version},
        {"notes", "Faster start"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", s.base_url + "/tavrin-" + s.version + ".tar.gz"}, {"signature", s.signature}}}}}};
}

// A new signature for the scenario's package, with the manifest in step.
void resign(Scenario& s, const std::string& signature) {
    s.signature = signature;
    s.manifest = manifest_for(s);
}

class SelfUpdateTest : public ::testing::Test {
protected:
    SelfUpdateTest() : program_dir_("tavrin-update-program") {
        program_path_ = program_dir_.path() / "tavrin";
        std::ofstream(program_path_, std::ios::binary) << kOldProgram;
        ::chmod(program_path_.c_str(), 0755);
    }

    Scenario genuine() const {
        Scenario s;
        s.base_url = server_.url("");
        s.config.endpoint = server_.url("/latest.json");
        s.config.public_key = Keys::get().trusted().public_key();
        s.config.allow_loopback_http = true;
        // Only a program this machine runs installs.
        s.program = read_file(TAVRIN_UPDATE_PROBE);
        s.package = test_support::tar_gz({{"tavrin", s.program}});
        resign(s, Keys::get().trusted().sign(s.package, "version:" + s.version));
        return s;
    }

    void publish(const Scenario& s) {
        FakeUpdateServer::Route manifest{s.manifest_status, s.manifest_body.value_or(s.manifest.dump()),
                                         "application/json", std::nullopt};
        if (s.manifest_redirect) manifest = {302, "", "text/plain", s.manifest_redirect};
        server_.set("/latest.json", manifest);
        server_.set("/tavrin-" + s.version + ".tar.gz",
                    {s.package_status, s.package, "application/gzip", std::nullopt});
    }

    // The program's own client with the limits it runs with, and the updater's transport on it.
    static std::shared_ptr<fw::plugins::UpdateHttp> program_transport(
        std::chrono::milliseconds request_timeout = services::HttpClient::shared_client_options().request_timeout,
        std::chrono::milliseconds inactivity = services::kUpdateInactivityLimit) {
        auto options = services::HttpClient::shared_client_options();
        options.request_timeout = request_timeout;
        auto client = services::HttpClient::build(options);
        EXPECT_TRUE(client.ok()) << client.error();
        return std::make_shared<services::UpdateHttpClient>(client.value(), inactivity);
    }

    void start(const fw::plugins::UpdaterConfig& config, std::shared_ptr<fw::plugins::UpdateHttp> http = nullptr,
               std::shared_ptr<fw::Clock> clock = nullptr) {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        backend_ = backend.get();
        fw::AppBuilder builder(std::move(backend));
        if (clock) builder.clock(clock);
        builder.store_directory(store_dir_.path())
            .executable_path(program_path_)
            .plugin(fw::plugins::updater(config))
            .plugin(fw::plugins::process());
        auto app = builder.build(fw::AppContext{
            "com.tavrin.updatetest", "Update Test", kRunningVersion, {window("dashboard"), window("other")}, {}, {}});
        ASSERT_TRUE(app.ok()) << app.error();
        app.value().handle().manage<fw::plugins::UpdateHttp>(http ? http : program_transport());
        runner_ = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), backend_);
    }
    static fw::WindowOptions window(const std::string& label) {
        fw::WindowOptions options;
        options.label = label;
        options.url = fw::WebviewUrl::app("index.html");
        return options;
    }

    fw::Result<fw::Json> invoke(const std::string& command, fw::Json args = fw::Json::object()) {
        return test::call_command(*backend_, "dashboard", command, std::move(args), 30s);
    }
    fw::Result<fw::Json> check() { return invoke("plugin:updater|check"); }
    fw::Result<fw::Json> install(const fw::Json& found) {
        return invoke("plugin:updater|download_and_install", {{"rid", found["rid"]}, {"onEvent", kChannel}});
    }

    test_support::LoopbackWithoutProxy no_proxy_;
    FakeUpdateServer server_;
    test::TempDir program_dir_;
    test::TempDir store_dir_{"tavrin-update-store"};
    fs::path program_path_;
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::headless::HeadlessRunner> runner_;
};

TEST_F(SelfUpdateTest, AGenuineNewerUpdateInstallsWithProgressOnTheCallersChannel) {
    Scenario s = genuine();
    s.program = read_file(TAVRIN_UPDATE_PROBE);
    s.package = test_support::tar_gz({{"tavrin", s.program}});
    resign(s, Keys::get().trusted().sign(s.package, "timestamp:1797348631\tfile:tavrin.tar.gz\tversion:2.0.0"));
    publish(s);
    start(s.config);

    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found.value()["version"], "2.0.0");
    EXPECT_EQ(found.value()["currentVersion"], kRunningVersion);
    EXPECT_EQ(found.value()["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(found.value()["body"], "Faster start");
    EXPECT_EQ(found.value()["rawJson"], s.manifest);

    auto installed = install(found.value());
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(installed.value(), fw::Json(nullptr));

    // The old program stays, with the announced version, until the new one has confirmed itself.
    EXPECT_EQ(folder_contents(program_dir_.path()),
              described({{"tavrin", s.program}, {"tavrin.old", kOldProgram}, {"tavrin.pending", "record of 2.0.0"}}));
    struct stat info {};
    ASSERT_EQ(::stat(program_path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    const auto progress = backend_->page("dashboard")->events_named(kChannel);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front().payload, (fw::Json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
    EXPECT_EQ(progress.back().payload, (fw::Json{{"event", "Finished"}}));
    std::size_t downloaded = 0;
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        EXPECT_EQ(progress[i].payload["event"], "Progress");
        downloaded += progress[i].payload["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(downloaded, s.package.size());
    EXPECT_TRUE(backend_->page("other")->events_named(kChannel).empty());

    test_support::ChildProcess probe(program_path_.string(), {program_path_.string(), "--check"});
    EXPECT_EQ(probe.read_line(), "2.0.0 [--check]");
    EXPECT_EQ(probe.wait(), 0);
}

TEST_F(SelfUpdateTest, RestartRunsTheInstalledFileWithTheSameArguments) {
    fs::copy_file(TAVRIN_RESTART_HOST, program_path_, fs::copy_options::overwrite_existing);
    test_support::ChildProcess running(program_path_.string(), {program_path_.string(), "--first", "two words"});
    ASSERT_EQ(running.read_line(), "1.0.3 [--first] [two words]");

    Scenario s = genuine();
    s.program = read_file(TAVRIN_UPDATE_PROBE);
    s.package = test_support::tar_gz({{"tavrin", s.program}});
    resign(s, Keys::get().trusted().sign(s.package, "version:2.0.0"));
    publish(s);
    start(s.config);
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    auto installed = install(found.value());
    ASSERT_TRUE(installed.ok()) << installed.error();

    // The running program's own file is now the old, unlinked one; the restart must not run it.
    running.write_line("restart");
    EXPECT_EQ(running.read_line(), "2.0.0 [--first] [two words]");
    EXPECT_EQ(running.wait(), 0);
}

// ---------------------------------------------------------------- refusals

enum class Outcome { NoUpdate, CheckFails, InstallFails };

struct Refusal {
    std::string name;
    std::function<void(Scenario&)> arrange;
    Outcome outcome;
    std::string error;  // a telling part of the error
};
using test_support::PrintTo;

std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class SelfUpdateRefusalTest : public SelfUpdateTest, public ::testing::WithParamInterface<Refusal> {};

const Refusal kRefusals[] = {
    {"SignedByAnotherKey", [](Scenario& s) { resign(s, Keys::get().stranger().sign(s.package, "version:2.0.0")); },
     Outcome::CheckFails, "this build trusts key"},
    {"TamperedPackage",
     [](Scenario& s) {
         s.package = test_support::tar_gz({{"tavrin", "evil program 2.0.0"}});
     },
     Outcome::InstallFails, "does not match its signature"},
    {"TamperedTrustedComment",
     [](Scenario& s) {
         const std::string file = test_support::unbase64(s.signature);
         resign(s, test_support::base64(replace_once(file, "version:2.0.0", "version:2.0.0 trusted")));
     },
     Outcome::CheckFails, "trusted comment of the update signature does not match"},
    {"TrustedCommentNamesAnotherVersion",
     [](Scenario& s) { resign(s, Keys::get().trusted().sign(s.package, "version:1.9.0")); }, Outcome::CheckFails,
     "does not name version 2.0.0"},
    {"TrustedCommentWithoutVersion",
     [](Scenario& s) { resign(s, Keys::get().trusted().sign(s.package, "timestamp:1797348631\tfile:tavrin.tar.gz")); },
     Outcome::CheckFails, "does not name version 2.0.0"},
    {"LegacySignature",
     [](Scenario& s) { resign(s, Keys::get().trusted().sign(s.package, "version:2.0.0", /*legacy=*/true)); },
     Outcome::CheckFails, "legacy minisign format"},
    {"SignatureNotMinisign", [](Scenario& s) { resign(s, test_support::base64("just text")); }, Outcome::CheckFails,
     "not a minisign signature file"},
    {"NotAProgram",
     [](Scenario& s) {
         s.package = test_support::tar_gz({{"tavrin", "#!/bin/sh\necho 2.0.0\n"}});
         resign(s, Keys::get().trusted().sign(s.package, "version:2.0.0"));
     },
     Outcome::InstallFails, "The update cannot be installed: the new program does not run on this computer"},
    {"EmptyProgram",
     [](Scenario& s) {
         s.package = test_support::tar_gz({{"tavrin", ""}});
         resign(s, Keys::get().trusted().sign(s.package, "version:2.0.0"));
     },
     Outcome::InstallFails, "The update cannot be installed: the new program does not run on this computer"},
    {"OlderVersion",
     [](Scenario& s) {
         s.version = "1.0.2";
         resign(s, Keys::get().trusted().sign(s.package, "version:1.0.2"));
     },
     Outcome::NoUpdate, ""},
    {"EqualVersion",
     [](Scenario& s) {
         s.version = "1.0.3";
         resign(s, Keys::get().trusted().sign(s.package, "version:1.0.3"));
     },
     Outcome::NoUpdate, ""},
    {"EqualVersionWithBuildMetadata",
     [](Scenario& s) {
         s.version = "1.0.3+nightly.2";
         resign(s, Keys::get().trusted().sign(s.package, "version:1.0.3+nightly.2"));
     },
     Outcome::NoUpdate, ""},
    {"ManifestNotJson", [](Scenario& s) { s.manifest_body = "<html>oops</html>"; }, Outcome::CheckFails,
     "not a JSON object"},
    {"ManifestVersionNotSemantic", [](Scenario& s) { s.manifest["version"] = "2.0"; }, Outcome::CheckFails,
     "not a semantic version"},
    {"ManifestWithoutThisPlatform", [](Scenario& s) { s.manifest["platforms"].erase("linux-x86_64"); },
     Outcome::CheckFails, "no entry for linux-x86_64"},
    {"ManifestWithoutSignature", [](Scenario& s) { s.manifest["platforms"]["linux-x86_64"].erase("signature"); },
     Outcome::CheckFails, "no `signature`"},
    {"Manifest404", [](Scenario& s) { s.manifest_status = 404; }, Outcome::CheckFails, "HTTP status 404"},
    {"Manifest500", [](Scenario& s) { s.manifest_status = 500; }, Outcome::CheckFails, "HTTP status 500"},
    {"Package404", [](Scenario& s) { s.package_status = 404; }, Outcome::InstallFails, "HTTP status 404"},
    {"Package500", [](Scenario& s) { s.package_status = 500; }, Outcome::InstallFails, "HTTP status 500"},
    {"OversizeDownload", [](Scenario& s) { s.config.max_package_bytes = 64; }, Outcome::InstallFails,
     "larger than the limit of 64 bytes"},
    {"OversizeManifest", [](Scenario& s) { s.config.max_manifest_bytes = 32; }, Outcome::CheckFails,
     "larger than the limit of 32 bytes"},
    {"HttpEndpointInAReleaseBuild", [](Scenario& s) { s.config.allow_loopback_http = false; }, Outcome::CheckFails,
     "over https only"},
    {"HttpPackageOnAnotherHost",
     [](Scenario& s) {
         s.manifest["platforms"]["linux-x86_64"]["url"] = "http://releases.example.com/tavrin-2.0.0.tar.gz";
     },
     Outcome::CheckFails, "over https only"},
    {"RedirectToHttp", [](Scenario& s) { s.manifest_redirect = s.base_url + "/elsewhere.json"; }, Outcome::CheckFails,
     "redirect of the update manifest refused"},
    {"EmptyKey", [](Scenario& s) { s.config.public_key = ""; }, Outcome::CheckFails,
     "no update public key is configured: this build cannot install updates"},
    {"MalformedKey", [](Scenario& s) { s.config.public_key = test_support::base64("RWQ"); }, Outcome::CheckFails,
     "not a base64 minisign public key file"},
    {"PackageWithTwoFiles",
     [](Scenario& s) {
         s.package = test_support::tar_gz({{"tavrin", s.program}, {"helper", "more"}});
         resign(s, Keys::get().trusted().sign(s.package, "version:2.0.0"));
     },
     Outcome::InstallFails, "more than one file"},
    {"PackageWithALink",
     [](Scenario& s) {
         s.package = test_support::tar_gz({{"tavrin", "/bin/sh", TarEntry::Kind::Symlink}});
         resign(s, Keys::get().trusted().sign(s.package, "version:2.0.0"));
     },
     Outcome::InstallFails, "not a regular file"},
};

TEST_P(SelfUpdateRefusalTest, NothingIsWrittenToTheProgramFolder) {
    const Refusal& row = GetParam();
    Scenario s = genuine();
    row.arrange(s);
    publish(s);
    start(s.config);

    auto found = check();
    switch (row.outcome) {
        case Outcome::NoUpdate:
            ASSERT_TRUE(found.ok()) << found.error();
            EXPECT_EQ(found.value(), fw::Json(nullptr));
            break;
        case Outcome::CheckFails:
            ASSERT_FALSE(found.ok()) << found.value().dump();
            EXPECT_THAT(found.error(), HasSubstr(row.error));
            // Refused before anything was offered: the package was never downloaded.
            EXPECT_EQ(server_.bytes_sent("/tavrin-" + s.version + ".tar.gz"), 0u);
            break;
        case Outcome::InstallFails: {
            ASSERT_TRUE(found.ok()) << found.error();
            ASSERT_TRUE(found.value().is_object());
            auto installed = install(found.value());
            ASSERT_FALSE(installed.ok());
            EXPECT_THAT(installed.error(), HasSubstr(row.error));
            break;
        }
    }
    EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", kOldProgram}}));
}

INSTANTIATE_TEST_SUITE_P(Table, SelfUpdateRefusalTest, ::testing::ValuesIn(kRefusals), test_support::CaseName{});

TEST_F(SelfUpdateTest, AReleaseBuildFetchesNothingOverHttp) {
    Scenario s = genuine();
    s.config.allow_loopback_http = false;
    publish(s);
    start(s.config);
    ASSERT_FALSE(check().ok());
    EXPECT_TRUE(server_.requested().empty());
}

TEST_F(SelfUpdateTest, ARefusedInstallCanBeTriedAgainOnceThePackageIsRight) {
    Scenario s = genuine();
    s.package_status = 500;
    publish(s);
    start(s.config);
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_FALSE(install(found.value()).ok());

    s.package_status = 200;
    publish(s);
    auto installed = install(found.value());
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(read_file(program_path_), s.program);
}

TEST_F(SelfUpdateTest, AnUnknownHandleOrChannelIsRefused) {
    Scenario s = genuine();
    publish(s);
    start(s.config);
    auto unknown = invoke("plugin:updater|download_and_install", {{"rid", 99}, {"onEvent", kChannel}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "no update with handle 99 was found");

    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    auto bad_channel = invoke("plugin:updater|download_and_install", {{"rid", found.value()["rid"]}, {"onEvent", "x"}});
    ASSERT_FALSE(bad_channel.ok());
    EXPECT_THAT(bad_channel.error(), HasSubstr("expected a channel"));
    EXPECT_EQ(read_file(program_path_), kOldProgram);
}


// ---------------------------------------------------------------- the program's folder

TEST_F(SelfUpdateTest, AnUnwritableProgramFolderIsTheChecksErrorAndNothingIsDownloaded) {
    Scenario s = genuine();
    publish(s);
    start(s.config);
    test_support::UnwritableFolder locked(program_dir_.path());
    if (!locked.locked()) GTEST_SKIP() << "this file system cannot make a folder unwritable for this user";
    auto found = check();
    ASSERT_FALSE(found.ok()) << found.value().dump();
    EXPECT_THAT(found.error(), HasSubstr("update 2.0.0 cannot be installed: the program's folder"));
    EXPECT_THAT(found.error(), HasSubstr("is not writable"));
    EXPECT_EQ(server_.bytes_sent("/tavrin-2.0.0.tar.gz"), 0u);
}

// A kept program that no installation record names is not ours: it is left alone.
TEST_F(SelfUpdateTest, WhatACutShortInstallationLeftIsRemovedAtStartAndAFileNoInstallationNamesIsLeftAlone) {
    const std::string big(2 * 1024 * 1024, 'x');
    std::ofstream(program_dir_.path() / ".tavrin.update-a1B2c3", std::ios::binary) << big;
    std::ofstream(program_dir_.path() / "tavrin.old", std::ios::binary) << "the version before";
    std::ofstream(program_dir_.path() / "readme.txt") << "kept";
    Scenario s = genuine();
    publish(s);
    start(s.config);
    EXPECT_EQ(folder_contents(program_dir_.path()),
              described({{"readme.txt", "kept"}, {"tavrin", kOldProgram}, {"tavrin.old", "the version before"}}));
}

// The wait before the confirmation runs on the application's clock: a start that has
// finished its set-up keeps the old program for 30 s of running, then lets it go.
TEST_F(SelfUpdateTest, TheOldProgramGoesOnlyAfterTheNewOneHasRunThirtySecondsPastItsSetUp) {
    std::ofstream(program_dir_.path() / "tavrin.old", std::ios::binary) << "the version before";
    ASSERT_TRUE(fw::update::record_installation(program_path_, kRunningVersion).ok());
    auto clock = std::make_shared<fw::VirtualClock>();
    Scenario s = genuine();
    start(s.config, nullptr, clock);
    const Folder on_trial = described({{"tavrin", kOldProgram},
                                       {"tavrin.old", "the version before"},
                                       {"tavrin.pending", "record of 1.0.3"},
                                       {"tavrin.starting", "marker of 1.0.3"}});
    // The set-up has finished; the marker lasts as long as the trial, and the old program stays.
    EXPECT_EQ(folder_contents(program_dir_.path()), on_trial);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(29s);
    EXPECT_EQ(folder_contents(program_dir_.path()), on_trial);
    clock->advance(1s);
    EXPECT_TRUE(test::eventually([&] {
        return folder_contents(program_dir_.path()) == described({{"tavrin", kOldProgram}});
    }));
}

// ---------------------------------------------------------------- real networks

// Slower than the client's whole-request limit, and still it installs: only silence counts.
TEST_F(SelfUpdateTest, ASlowDownloadOutlastingTheRequestLimitStillInstalls) {
    Scenario s = genuine();
    publish(s);
    FakeUpdateServer::Route slow{200, s.package, "application/gzip", std::nullopt};
    slow.piece_bytes = s.package.size() / 12 + 1;
    slow.pause = 250ms;
    server_.set("/tavrin-2.0.0.tar.gz", slow);
    start(s.config, program_transport(/*request_timeout=*/1s));
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    auto installed = install(found.value());
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(read_file(program_path_), s.program);
}

TEST_F(SelfUpdateTest, AStalledDownloadEndsAsANetworkFailureAndChangesNothing) {
    Scenario s = genuine();
    publish(s);
    FakeUpdateServer::Route stalled{200, s.package, "application/gzip", std::nullopt};
    stalled.piece_bytes = 1024;
    stalled.stall_after = s.package.size() / 2;
    server_.set("/tavrin-2.0.0.tar.gz", stalled);
    start(s.config, program_transport(services::HttpClient::shared_client_options().request_timeout, 1s));
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    auto installed = install(found.value());
    ASSERT_FALSE(installed.ok());
    EXPECT_THAT(installed.error(), HasSubstr("could not be fetched"));
    EXPECT_THAT(installed.error(), HasSubstr("no data received"));
    // The network's failure: the page says to check the connection.
    EXPECT_THAT(installed.error(), Not(HasSubstr(fw::plugins::kUpdateNotInstalled)));
    EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", kOldProgram}}));
}

TEST_F(SelfUpdateTest, AnAnnouncedSizeAboveTheLimitIsRefusedBeforeTheBody) {
    Scenario s = genuine();
    s.config.max_package_bytes = s.package.size() + 1024;
    publish(s);
    FakeUpdateServer::Route huge{200, s.package, "application/gzip", std::nullopt};
    huge.announced_length = 325u * 1024 * 1024;
    huge.piece_bytes = 1024;
    huge.pause = 1500ms;
    server_.set("/tavrin-2.0.0.tar.gz", huge);
    start(s.config);
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    auto installed = install(found.value());
    ASSERT_FALSE(installed.ok());
    EXPECT_THAT(installed.error(), HasSubstr("larger than the limit of " + std::to_string(s.config.max_package_bytes)));
    EXPECT_EQ(server_.bytes_sent("/tavrin-2.0.0.tar.gz"), 0u);
}

// A redirect to a path is read against the address that answered, and the hop it makes is
// judged like any other: https only.
TEST_F(SelfUpdateTest, ARelativeRedirectIsResolvedAndStillHttpsOnly) {
    Scenario s = genuine();
    publish(s);
    server_.set("/tavrin-2.0.0.tar.gz", {302, "", "text/plain", "/files/p.tar.gz"});
    server_.set("/files/p.tar.gz", {200, s.package, "application/gzip", std::nullopt});
    start(s.config);
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    auto installed = install(found.value());
    ASSERT_FALSE(installed.ok());
    EXPECT_THAT(installed.error(), HasSubstr("redirect of the update package refused: update address " +
                                             server_.url("/files/p.tar.gz") + " refused"));
    EXPECT_EQ(server_.bytes_sent("/files/p.tar.gz"), 0u);
}

// ---------------------------------------------------------------- a new program that does not start

TEST_F(SelfUpdateTest, ARestartIntoANewProgramThatDoesNotStartPutsTheOldOneBack) {
    fs::copy_file(TAVRIN_RESTART_HOST, program_path_, fs::copy_options::overwrite_existing);
    const std::string host = read_file(program_path_);
    test_support::ChildProcess running(program_path_.string(), {program_path_.string(), "--first", "two words"});
    ASSERT_EQ(running.read_line(), "1.0.3 [--first] [two words]");

    // A genuine, signed program for this machine that ends with an error as soon as it starts.
    Scenario s = genuine();
    s.program = read_file("/bin/false");
    s.package = test_support::tar_gz({{"tavrin", s.program}});
    resign(s, Keys::get().trusted().sign(s.package, "version:2.0.0"));
    publish(s);
    start(s.config);
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error();
    auto installed = install(found.value());
    ASSERT_TRUE(installed.ok()) << installed.error();
    ASSERT_EQ(read_file(program_path_), s.program);

    running.write_line("restart");
    EXPECT_EQ(running.read_line(), "1.0.3 [--first] [two words]");
    running.write_line("told");
    EXPECT_THAT(running.read_line().value_or(""),
                HasSubstr("The update to version 2.0.0 did not start properly and was undone. Version 1.0.3 runs again."));
    EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", host}}));
}

// ---------------------------------------------------------------- a new program on trial

// Real programs in a real folder: a 2.0.0 is installed beside the running 1.0.3 and the new file is
// started by a restart or, when the process ended between install and restart, from the
// desktop. A new program earns its place only by answering 2.0.0, finishing its set-up and
// running on; otherwise the old one comes back, runs, and tells the user.
class UpdateTrialTest : public SelfUpdateTest {
protected:
    // The running version: the restart host as the installed program.
    void run_old_program() {
        fs::copy_file(TAVRIN_RESTART_HOST, program_path_, fs::copy_options::overwrite_existing);
        host_ = read_file(program_path_);
        running_.emplace(program_path_.string(), std::vector<std::string>{program_path_.string(), "--first"});
        ASSERT_EQ(running_->read_line(), "1.0.3 [--first]");
    }
    // What a verified download ends with (the download itself has its own cases above; these
    // programs are tens of megabytes in this build).
    void install(const std::string& program_file) {
        new_program_ = read_file(program_file);
        auto installed = fw::update::replace_executable(program_path_, new_program_, "2.0.0");
        ASSERT_TRUE(installed.ok()) << installed.error();
    }
    test_support::ChildProcess& start_from_desktop() {
        running_.reset();
        running_.emplace(program_path_.string(), std::vector<std::string>{program_path_.string(), "--desktop"});
        return *running_;
    }
    // Reads lines until `wanted`; false when the output ends first, a line takes longer than
    // `each`, or a few hundred lines go by without it (a program that talks on for ever).
    static bool read_until(test_support::ChildProcess& process, const std::string& wanted,
                           std::chrono::milliseconds each = 20s) {
        for (int lines = 0; lines < 400; ++lines) {
            auto line = process.read_line(each);
            if (!line) return false;
            if (*line == wanted) return true;
        }
        return false;
    }
    void expect_old_program_runs_and_tells(test_support::ChildProcess& process, const std::string& args) {
        EXPECT_EQ(process.read_line(), "1.0.3 " + args);
        process.write_line("told");
        EXPECT_EQ(process.read_line(), "told: [The update to version 2.0.0 did not start properly and was undone. "
                                       "Version 1.0.3 runs again.]");
        EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", host_}}));
    }

    // The hosts read how long a trial runs from here; 30 s would only make the tests slow.
    test::ScopedEnv short_trial_{"TAVRIN_TEST_CONFIRM_MS", "300"};
    std::string host_;
    std::string new_program_;
    std::optional<test_support::ChildProcess> running_;
};

enum class Started { ByTheRestart, FromTheDesktop };
struct FailedTrial {
    std::string name;
    std::string program;
    Started started;
    // The new program's first start crashes; the one after it rolls back.
    bool crashes_first;
};

class UpdateTrialFailureTest : public UpdateTrialTest, public ::testing::WithParamInterface<FailedTrial> {};

const FailedTrial kFailedTrials[] = {
    {"CrashesInItsSetUp", TAVRIN_UPDATE_HOST_CRASHING, Started::ByTheRestart, true},
    {"AnswersAnotherVersion", TAVRIN_UPDATE_HOST_OTHER_VERSION, Started::ByTheRestart, false},
    {"AnotherVersionStartedFromTheDesktop", TAVRIN_UPDATE_HOST_OTHER_VERSION, Started::FromTheDesktop, false},
    {"CrashingStartedFromTheDesktop", TAVRIN_UPDATE_HOST_CRASHING, Started::FromTheDesktop, true},
};

TEST_P(UpdateTrialFailureTest, TheOldProgramComesBackRunsAndTells) {
    const FailedTrial& row = GetParam();
    run_old_program();
    install(row.program);
    ASSERT_EQ(read_file(program_path_), new_program_);

    std::string args = "[--first]";
    if (row.started == Started::ByTheRestart) {
        running_->write_line("restart");
    } else {
        // The process ends between install and restart; the user starts the program again.
        start_from_desktop();
        args = "[--desktop]";
    }
    if (row.crashes_first) {
        EXPECT_EQ(running_->read_line(), "2.0.0 " + args);
        EXPECT_TRUE(read_until(*running_, "step: marker written"));
        EXPECT_EQ(running_->wait(), 128 + SIGABRT);
        // Nothing confirmed it: the old program is still kept, and the next start decides.
        EXPECT_EQ(read_file(program_dir_.path() / "tavrin.old"), host_);
        start_from_desktop();
        args = "[--desktop]";
    }
    expect_old_program_runs_and_tells(*running_, args);
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateTrialFailureTest, ::testing::ValuesIn(kFailedTrials), test_support::CaseName{});

TEST_F(UpdateTrialTest, AGoodNewProgramConfirmsItselfAfterItsSetUpAndTheOldOneGoes) {
    run_old_program();
    install(TAVRIN_UPDATE_HOST);
    running_->write_line("restart");
    EXPECT_EQ(running_->read_line(), "2.0.0 [--first]");
    EXPECT_EQ(running_->read_line(), "step: marker written");
    EXPECT_EQ(running_->read_line(), "step: set-up done");
    EXPECT_EQ(running_->read_line(), "step: old program removed");
    EXPECT_EQ(running_->read_line(), "step: confirmed");
    EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", new_program_}}));
    running_->write_line("told");
    EXPECT_EQ(running_->read_line(), "told: nothing");
}

// A kill -9 at each step of a trial: the next start runs a program that has run its set-up
// before (the old one, or the new one once it has), and ends with that one alone.
struct KilledAt {
    std::string name;
    std::string step;
    std::string next_start;  // the version the next start runs
};

class UpdateTrialKillTest : public UpdateTrialTest, public ::testing::WithParamInterface<KilledAt> {};

const KilledAt kKills[] = {
    {"BeforeTheSetUp", "marker written", "1.0.3"},
    // Inside the trial: the crash counts against the new version.
    {"AfterTheSetUp", "set-up done", "1.0.3"},
    {"BetweenTheTwoRemovals", "old program removed", "2.0.0"},
    {"AfterTheConfirmation", "confirmed", "2.0.0"},
};

TEST_P(UpdateTrialKillTest, TheNextStartRunsAProgramThatHasRun) {
    const KilledAt& row = GetParam();
    {
        // Set before the old program starts: the restart hands its environment to the new one,
        // which stops for ever at this step, where it is killed.
        test::ScopedEnv stop_at("TAVRIN_TEST_STOP_AT", row.step);
        run_old_program();
        install(TAVRIN_UPDATE_HOST);
        running_->write_line("restart");
        ASSERT_EQ(running_->read_line(), "2.0.0 [--first]");
        ASSERT_TRUE(read_until(*running_, "step: " + row.step));
        running_.reset();  // SIGKILL
    }
    auto& next = start_from_desktop();
    if (row.next_start == "1.0.3") {
        expect_old_program_runs_and_tells(next, "[--desktop]");
        return;
    }
    EXPECT_EQ(next.read_line(), "2.0.0 [--desktop]");
    EXPECT_TRUE(test::eventually(
        [&] { return folder_contents(program_dir_.path()) == described({{"tavrin", new_program_}}); }));
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateTrialKillTest, ::testing::ValuesIn(kKills), test_support::CaseName{});

// The whole 30 s count: a version that crashes a few seconds after its set-up is undone at the
// next start, one the user quits stays on trial, one that runs them all is confirmed.
TEST_F(UpdateTrialTest, ACrashAfterTheSetUpInsideTheTrialIsUndoneAtTheNextStart) {
    {
        test::ScopedEnv whole_trial("TAVRIN_TEST_CONFIRM_MS", "30000");
        test::ScopedEnv crash_after("TAVRIN_TEST_CRASH_AFTER_MS", "5000");
        run_old_program();
        install(TAVRIN_UPDATE_HOST_CRASHING_LATER);
        running_->write_line("restart");
        ASSERT_EQ(running_->read_line(), "2.0.0 [--first]");
        ASSERT_TRUE(read_until(*running_, "step: set-up done"));
        EXPECT_EQ(running_->wait(20s), 128 + SIGABRT);
        EXPECT_EQ(folder_contents(program_dir_.path()),
                  described({{"tavrin", new_program_},
                             {"tavrin.old", host_},
                             {"tavrin.pending", "record of 2.0.0"},
                             {"tavrin.starting", "marker of 2.0.0"}}));
    }
    expect_old_program_runs_and_tells(start_from_desktop(), "[--desktop]");
}

TEST_F(UpdateTrialTest, AQuitInsideTheTrialLeavesTheUpdateOnTrialForTheNextStart) {
    {
        test::ScopedEnv whole_trial("TAVRIN_TEST_CONFIRM_MS", "30000");
        run_old_program();
        install(TAVRIN_UPDATE_HOST);
        running_->write_line("restart");
        ASSERT_EQ(running_->read_line(), "2.0.0 [--first]");
        ASSERT_TRUE(read_until(*running_, "step: set-up done"));
        // The user quits 5 s into the trial: the wait is the case itself, not a hope.
        std::this_thread::sleep_for(5s);
        running_->write_line("quit");
        EXPECT_EQ(running_->read_line(), "ended");
        EXPECT_EQ(running_->wait(), 0);
        EXPECT_EQ(folder_contents(program_dir_.path()),
                  described({{"tavrin", new_program_}, {"tavrin.old", host_}, {"tavrin.pending", "record of 2.0.0"}}));
    }
    // Neither confirmed nor undone: the next start tries again, and this one runs its trial out.
    auto& next = start_from_desktop();
    EXPECT_EQ(next.read_line(), "2.0.0 [--desktop]");
    EXPECT_TRUE(read_until(next, "step: confirmed"));
    EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", new_program_}}));
    next.write_line("told");
    EXPECT_EQ(next.read_line(), "told: nothing");
}

TEST_F(UpdateTrialTest, AVersionThatRunsThirtyOneSecondsIsConfirmed) {
    test::ScopedEnv whole_trial("TAVRIN_TEST_CONFIRM_MS", "30000");
    run_old_program();
    install(TAVRIN_UPDATE_HOST);
    const auto restarted = std::chrono::steady_clock::now();
    running_->write_line("restart");
    ASSERT_EQ(running_->read_line(), "2.0.0 [--first]");
    ASSERT_TRUE(read_until(*running_, "step: set-up done"));
    EXPECT_EQ(folder_contents(program_dir_.path()),
              described({{"tavrin", new_program_},
                         {"tavrin.old", host_},
                         {"tavrin.pending", "record of 2.0.0"},
                         {"tavrin.starting", "marker of 2.0.0"}}));
    ASSERT_TRUE(read_until(*running_, "step: confirmed", 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, 30s);
    EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", new_program_}}));
    // Confirmed, it goes on running, and a later crash undoes nothing.
    running_->write_line("told");
    EXPECT_EQ(running_->read_line(), "told: nothing");
}

// Files no installation of ours left: an old program under the kept name with an empty
// marker or a record of another version is never put over the real program.
struct PlantedFiles {
    std::string name;
    std::map<std::string, std::string> planted;  // beside "tavrin"; "program" stands for a runnable program
};

class UpdateTrialPlantedTest : public UpdateTrialTest, public ::testing::WithParamInterface<PlantedFiles> {};

const PlantedFiles kPlanted[] = {
    {"AnOldProgramAndAnEmptyMarker", {{"tavrin.old", "program"}, {"tavrin.starting", ""}}},
    {"AnOldProgramAndARecordOfAnotherVersion", {{"tavrin.old", "program"}, {"tavrin.pending", "9.9.9\n"}}},
};

TEST_P(UpdateTrialPlantedTest, TheProgramThatIsThereRuns) {
    fs::copy_file(TAVRIN_RESTART_HOST, program_path_, fs::copy_options::overwrite_existing);
    const std::string host = read_file(program_path_);
    const std::string planted = read_file(TAVRIN_UPDATE_HOST);
    for (const auto& [name, content] : GetParam().planted) {
        std::ofstream(program_dir_.path() / name, std::ios::binary) << (content == "program" ? planted : content);
        ::chmod((program_dir_.path() / name).c_str(), 0755);
    }
    auto& next = start_from_desktop();
    EXPECT_EQ(next.read_line(), "1.0.3 [--desktop]");
    next.write_line("told");
    EXPECT_EQ(next.read_line(), "told: nothing");
    EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", host}, {"tavrin.old", planted}}));
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateTrialPlantedTest, ::testing::ValuesIn(kPlanted), test_support::CaseName{});

// A program built or installed over an update still on trial ends that trial: nothing is
// undone, the new file runs, and no notice is left behind.
TEST_F(UpdateTrialTest, AProgramInstalledOverATrialEndsItAndIsNotThrownAway) {
    {
        test::ScopedEnv stop_at("TAVRIN_TEST_STOP_AT", "marker written");
        run_old_program();
        install(TAVRIN_UPDATE_HOST);
        running_->write_line("restart");
        ASSERT_EQ(running_->read_line(), "2.0.0 [--first]");
        ASSERT_TRUE(read_until(*running_, "step: marker written"));
        running_.reset();  // SIGKILL: the marker stays, and would count against 2.0.0
    }
    // As an installer puts a new build in place: a new file renamed over the program's name.
    fs::copy_file(TAVRIN_UPDATE_HOST_OTHER_VERSION, program_dir_.path() / "tavrin.build");
    fs::rename(program_dir_.path() / "tavrin.build", program_path_);
    const std::string built = read_file(program_path_);
    auto& next = start_from_desktop();
    EXPECT_EQ(next.read_line(), "2.0.1 [--desktop]");
    next.write_line("told");
    EXPECT_EQ(next.read_line(), "told: nothing");
    EXPECT_EQ(folder_contents(program_dir_.path()), described({{"tavrin", built}}));
}

}  // namespace
}  // namespace tavrin

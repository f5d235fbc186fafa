/*
 * Sets up a private home for one run of the program and drives that run. TavrinHome writes the
 * program's JSON store files before start, lends its sandbox variables to the child's environment,
 * and joins every .log file for reading. TavrinProcess starts the binary with those variables,
 * writes standard output and error to files under the home's out folder, and lets tests poll the
 * log text after a mark. The process holds the home by reference, so the home must outlive it.
 */
#include "e2e/tavrin_process.hpp"

#include <stdlib.h>

#include <fstream>

#include "config/build_config.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"

namespace tavrin::e2e {
namespace fs = std::filesystem;

TavrinHome::TavrinHome() : box_("tavrin-e2e-home") {}

fs::path TavrinHome::store_folder() const { return root() / "data" / config::kAppIdentifier; }

void TavrinHome::write_store(const std::string& name, const fw::Json& entries) const {
    fs::create_directories(store_folder());
    // The dump uses two-space indentation and ends with a newline; a store of the same name is
    // replaced, because ofstream truncates by default.
    std::ofstream(store_folder() / (name + ".json")) << entries.dump(2) << "\n";
}

void TavrinHome::sign_in() const {
    write_store("auth", {{"access_token", "e2e-access-token"},
                         {"user_id", "e2e-user"},
                         {"business_domain", "e2e.example"},
                         {"business_id", "e2e-business"}});
}

void TavrinHome::settings(const fw::Json& changed) const {
    // Keys in `changed` override this default, so passing onboarding_completed false replaces it.
    fw::Json entries = {{"onboarding_completed", true}};
    for (const auto& [key, value] : changed.items()) entries[key] = value;
    write_store("settings", entries);
}

Environment TavrinHome::environment(Environment base) const {
    // Sandbox variables win over any variable of the same name in `base`.
    for (const auto& [name, value] : box_.variables()) base[name] = value;
    return base;
}

std::string TavrinHome::log() const {
    std::string text;
    std::error_code missing;
    // With the error_code overload, a missing log folder does not throw: the loop runs zero times
    // and the text is empty. Files are joined in the iterator's order, which is unspecified.
    for (const auto& entry : fs::directory_iterator(box_.log_dir(), missing)) {
        if (entry.path().extension() == ".log") text += test::read_file(entry.path());
    }
    return text;
}

TavrinProcess::TavrinProcess(const std::string& binary, const TavrinHome& home, const Environment& environment,
                             const std::string& name)
    : home_(home), out_(home.root() / "out" / (name + ".out")), err_(home.root() / "out" / (name + ".err")) {
    child_ = Child({.argv = {binary},
                    .environment = home.environment(environment),
                    .working_directory = home.cwd(),
                    .output = out_,
                    .errors = err_});
}

TavrinProcess::~TavrinProcess() { child_.stop(); }

std::string TavrinProcess::out() const { return test::read_file(out_); }
std::string TavrinProcess::err() const { return test::read_file(err_); }

std::string TavrinProcess::diagnostics() const {
    std::string err_text = err();
    // Only the last 4000 bytes of standard error and the last 12000 bytes of the log are kept,
    // each with a leading "...".
    if (err_text.size() > 4000) err_text = "..." + err_text.substr(err_text.size() - 4000);
    std::string log_text = home_.log();
    if (log_text.size() > 12000) log_text = "..." + log_text.substr(log_text.size() - 12000);
    return "--- standard error ---\n" + err_text + "\n--- log ---\n" + log_text;
}

bool TavrinProcess::wait_log(const std::string& text, std::size_t from, std::chrono::milliseconds timeout) {
    return test::eventually(
               [&] {
                   // If the process has ended, the wait stops early, and the search that follows
                   // returns false unless the text was already there.
                   if (!child_.running()) return true;
                   const std::string log = home_.log();
                   return log.size() > from && log.find(text, from) != std::string::npos;
               },
               timeout, kAskOthersEvery) &&
           home_.log().find(text, from) != std::string::npos;
}

std::size_t TavrinProcess::count_log(const std::string& text, std::size_t from) const {
    const std::string log = home_.log();
    std::size_t count = 0;
    // Each search resumes after the previous match, so matches never overlap: "aa" in "aaa" counts
    // once.
    for (auto at = log.find(text, from); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

bool TavrinProcess::wait_ready(std::chrono::milliseconds timeout) {
    // Each wait gets the full timeout, so readiness can take up to twice `timeout`.
    return wait_log("App setup COMPLETED", 0, timeout) && wait_log("Successfully registered global hotkey", 0, timeout);
}

}  // namespace tavrin::e2e

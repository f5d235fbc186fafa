// The access token sealed under the desktop's keyring, at a login where the keyring comes up
// after the program (or not at all): the Secret Service protocol through libsecret, against a
// keyring on this process's own session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "commands/auth.hpp"
#include "fake_secret_service.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/json.hpp"
#include "services/token_protection.hpp"
#include "support/file_text.hpp"
#include "support/scoped_test_env.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw::gtk::testing::FakeSecretService;
using test::read_file;

constexpr const char* kToken = "tok_live_at_login";

class KeyringAtLogin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
        // Signed in at an earlier run, while the keyring answered.
        auto sealed = services::make_token_protector(data_)->protect(kToken);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        ASSERT_TRUE(sealed.value().starts_with("tavrin-sealed:v2:secret-service:")) << sealed.value();
        ASSERT_EQ(keyring_.stored(), 1u);
        const fw::Json stored = {
            {"access_token", sealed.value()}, {"user_id", "u1"}, {"business_domain", "acme"}, {"business_id", "b1"}};
        std::ofstream(data_ / "auth.json") << stored.dump();
        stored_file_ = read_file(data_ / "auth.json");
        // The keyring is not up yet at this login.
        keyring_.stop_answering();
    }
    void TearDown() override { app_.reset(); }

    // A fresh start of the program: nothing cached, the keyring asked anew.
    fw::AppHandle start(services::KeyringWait wait) {
        fw::AppBuilder builder(fw::gtk::make_backend());
        builder.store_directory(data_);
        auto built = builder.build(fw::AppContext{"com.tavrin.keyringlogin", "Keyring", "1.0.3", {}, {}, {}});
        EXPECT_TRUE(built.ok()) << built.error();
        app_ = std::make_unique<fw::App>(std::move(built.value()));
        auth_ = std::make_shared<commands::AuthState>(services::make_token_protector(data_, wait));
        fw::AppHandle handle = app_->handle();
        handle.manage(auth_);
        return handle;
    }

    FakeSecretService keyring_;
    tavrin::test::TempDir temp_{"tavrin-keyring-login"};
    const fs::path data_ = temp_.path();
    std::string stored_file_;
    std::unique_ptr<fw::App> app_;
    std::shared_ptr<commands::AuthState> auth_;
};

TEST_F(KeyringAtLogin, ATokenSealedUnderTheKeyringOpensWhenTheKeyringAnswersLate) {
    fw::AppHandle app = start({10s, 50ms});
    std::thread keyring_comes_up([this] {
        std::this_thread::sleep_for(1500ms);
        keyring_.answer();
    });
    const auto begun = std::chrono::steady_clock::now();
    auto loaded = commands::load_credentials_from_store(app);
    const auto took = std::chrono::steady_clock::now() - begun;
    keyring_comes_up.join();

    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(auth_->read_credentials(), (commands::AuthTokens{kToken, "u1", "acme", "b1"}));
    EXPECT_GE(took, 1000ms);
    // Opened with the keyring's key: no key file was made in its place.
    EXPECT_FALSE(fs::exists(data_ / services::kTokenKeyFileName));
    EXPECT_EQ(read_file(data_ / "auth.json"), stored_file_);
}

TEST_F(KeyringAtLogin, ATokenIsNotLostWhenTheKeyringNeverAnswers) {
    {
        fw::AppHandle app = start({1s, 50ms});
        auto loaded = commands::load_credentials_from_store(app);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        // Signed out for this run, and nothing written: the sealed token waits for the keyring.
        EXPECT_EQ(auth_->read_credentials(), commands::AuthTokens{});
        EXPECT_EQ(read_file(data_ / "auth.json"), stored_file_);
        EXPECT_FALSE(fs::exists(data_ / services::kTokenKeyFileName));
    }
    // A later start, once the keyring is up, finds the user still signed in.
    keyring_.answer();
    fw::AppHandle later = start({1s, 50ms});
    auto loaded = commands::load_credentials_from_store(later);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(auth_->read_credentials(), (commands::AuthTokens{kToken, "u1", "acme", "b1"}));
}

}  // namespace
}  // namespace tavrin

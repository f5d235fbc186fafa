#pragma once
// Where the transcription task sends a recording. The program manages none and talks to the
// service fixed at build time; a test manages an SttEndpoint that points at loopback.
#include <memory>
#include <string>
#include <utility>

#include "framework/app.hpp"
#include "services/stt_api.hpp"

namespace tavrin::services {

class SttEndpoint {
public:
    explicit SttEndpoint(std::string base_url, SttClientSettings settings = {})
        : base_url_(std::move(base_url)), settings_(settings) {}
    const std::string& base_url() const { return base_url_; }
    const SttClientSettings& settings() const { return settings_; }

private:
    std::string base_url_;
    SttClientSettings settings_;
};

// A new client for the managed endpoint, or for the built-in service when none is managed.
std::unique_ptr<SttApiClient> stt_client_for(const fw::AppHandle& app);

}  // namespace tavrin::services

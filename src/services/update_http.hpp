#pragma once
// The updater plug-in's way to the network: the program's shared HTTP client, one GET at a
// time, redirects left to the updater. A download has no limit on its whole length, only on
// silence: a slow line still updates, a dead one ends.
#include <chrono>
#include <memory>

#include "framework/plugins.hpp"
#include "services/http_client.hpp"

namespace tavrin::services {

inline constexpr std::chrono::seconds kUpdateInactivityLimit{30};

class UpdateHttpClient final : public fw::plugins::UpdateHttp {
public:
    explicit UpdateHttpClient(std::shared_ptr<HttpClient> client,
                              std::chrono::milliseconds inactivity_limit = kUpdateInactivityLimit)
        : client_(std::move(client)), inactivity_limit_(inactivity_limit) {}
    fw::Result<fw::plugins::UpdateHttpReply> get(const std::string& url, const fw::plugins::UpdateHeadCheck& on_head,
                                                 const fw::plugins::UpdateBodySink& on_chunk) override;

private:
    std::shared_ptr<HttpClient> client_;
    std::chrono::milliseconds inactivity_limit_;
};

}  // namespace tavrin::services

#pragma once
// The updater plug-in's way to the network: the program's shared HTTP client, one GET at a
// time, redirects left to the updater.
#include <memory>

#include "framework/plugins.hpp"
#include "services/http_client.hpp"

namespace tavrin::services {

class UpdateHttpClient final : public fw::plugins::UpdateHttp {
public:
    explicit UpdateHttpClient(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}
    fw::Result<fw::plugins::UpdateHttpReply> get(const std::string& url,
                                                 const fw::plugins::UpdateBodySink& on_chunk) override;

private:
    std::shared_ptr<HttpClient> client_;
};

}  // namespace tavrin::services

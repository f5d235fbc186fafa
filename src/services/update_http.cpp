#include "services/update_http.hpp"

namespace tavrin::services {

fw::Result<fw::plugins::UpdateHttpReply> UpdateHttpClient::get(const std::string& url,
                                                               const fw::plugins::UpdateBodySink& on_chunk) {
    HttpRequest request;
    request.url = url;
    request.follow_redirects = false;
    auto response = client_->send_streaming(request, on_chunk);
    if (!response) return fw::err(response.error());
    return fw::plugins::UpdateHttpReply{response.value().status, response.value().header("location")};
}

}  // namespace tavrin::services

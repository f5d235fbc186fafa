/*
 * Runs one GET for the updater through the shared HTTP client. The head goes first to the
 * updater's check, and refusing it throws out of the client's callback so no body reaches the
 * sink. Redirects are not followed: the status and a Location made absolute against the requested
 * URL go back to the updater.
 */
#include "services/update_http.hpp"

#include <charconv>

#include "utils/web_address.hpp"

namespace tavrin::services {
namespace {

// None when the header is absent, empty, or not wholly a decimal number that fits in 64 bits, so
// "12abc" and "-1" both give none.
std::optional<std::uint64_t> announced_length(const HttpResponse& head) {
    auto text = head.header("content-length");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
}

}  // namespace

fw::Result<fw::plugins::UpdateHttpReply> UpdateHttpClient::get(const std::string& url,
                                                               const fw::plugins::UpdateHeadCheck& on_head,
                                                               const fw::plugins::UpdateBodySink& on_chunk) {
    HttpRequest request;
    request.url = url;
    request.follow_redirects = false;
    request.total_timeout = std::chrono::milliseconds(0);
    request.inactivity_timeout = inactivity_limit_;

    // Thrown from the head's callback, which ends the transfer there, before any of the body.
    struct HeadRefused {};
    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpResponse& head) {
        if (on_head && !on_head(fw::plugins::UpdateHttpHead{head.status, announced_length(head)})) throw HeadRefused{};
    };
    handlers.on_chunk = on_chunk;
    HttpExchange done;
    try {
        done = client_->exchange(request, handlers);
    } catch (const HeadRefused&) {
        return fw::err("refused at the head");
    }
    // Only a transport failure is an error; any HTTP status, even 404 or 500, becomes a reply for
    // the updater to judge.
    if (done.error) return fw::err(done.error->text);

    fw::plugins::UpdateHttpReply reply{done.response.status, done.response.header("location")};
    // The updater judges the target; it gets it whole, however the server wrote it.
    if (reply.location) {
        auto absolute = utils::web_address::resolve_reference(url, *reply.location);
        if (!absolute) return fw::err("the redirect's address " + *reply.location + " cannot be read: " + absolute.error());
        reply.location = absolute.value();
    }
    return reply;
}

}  // namespace tavrin::services

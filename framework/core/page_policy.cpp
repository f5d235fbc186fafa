/*
 * Builds HTTP responses for page assets together with their Content-Security-Policy header. HTML
 * bodies get fresh random nonces written over the script and style placeholders, and such
 * responses are marked no-store. A nonce enters the header only when its placeholder occurred in
 * the body. Other assets are sent with their type and nosniff, and a missing asset becomes a
 * plain-text 404.
 */
#include "framework/page_policy.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace fw {
namespace {

// Standard padded base64: every 3 input bytes become 4 characters. Example: 16 bytes make 5 full
// groups plus 1 leftover byte, giving 24 characters that end in "==".
std::string base64(const std::uint8_t* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) |
                                    (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                    (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        // A final group with one byte gets two '=' characters; one with two bytes gets one '='.
        out += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

// Replaces every occurrence; answers whether there was one.
bool replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    bool found = false;
    // The search resumes after the inserted value, so a value that contains the placeholder is not
    // replaced again.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
        found = true;
    }
    return found;
}

// This is a prefix match, so a type with parameters, such as "text/html; charset=utf-8", counts as
// HTML.
bool is_html(const std::string& mime_type) { return mime_type.starts_with("text/html"); }

}  // namespace

std::string make_csp_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom can return fewer bytes than asked for. The loop keeps filling until all 16
        // bytes are set, and retries when a signal interrupts it.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A page served with a guessable nonce would admit injected script.
            throw std::runtime_error("no random bytes for a page nonce");
        }
        filled += static_cast<std::size_t>(got);
    }
    return base64(bytes.data(), bytes.size());
}

std::string policy_header_value(const ContentSecurityPolicy& policy, const std::optional<std::string>& script_nonce,
                                const std::optional<std::string>& style_nonce) {
    std::string value;
    // Directives appear in the iteration order of policy.directives, separated by "; ". A nonce is
    // added only if its directive is present. Example: script-src 'self' with nonce N gives
    // "script-src 'self' 'nonce-N'".
    for (const auto& [directive, sources] : policy.directives) {
        if (!value.empty()) value += "; ";
        value += directive;
        for (const auto& source : sources) value += " " + source;
        if (directive == "script-src" && script_nonce) value += " 'nonce-" + *script_nonce + "'";
        if (directive == "style-src" && style_nonce) value += " 'nonce-" + *style_nonce + "'";
    }
    return value;
}

AssetResponse make_asset_response(std::optional<Asset> asset, const ContentSecurityPolicy& policy) {
    AssetResponse response;
    if (!asset) {
        response.status = 404;
        response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
        response.body = "Not Found";
        return response;
    }
    response.status = 200;
    // An empty type falls back to the generic binary type, which is never HTML, so such an asset
    // gets no nonces.
    const std::string mime_type = asset->mime_type.empty() ? "application/octet-stream" : asset->mime_type;
    response.headers = {{"Content-Type", mime_type}, {"X-Content-Type-Options", "nosniff"}};
    response.body = std::move(asset->bytes);
    if (!is_html(mime_type)) return response;

    // Both nonces are made before it is known whether their placeholders occur. A nonce whose
    // placeholder is absent is dropped, so the header does not announce it.
    std::optional<std::string> script_nonce = make_csp_nonce();
    std::optional<std::string> style_nonce = make_csp_nonce();
    if (!replace_all(response.body, kScriptNoncePlaceholder, *script_nonce)) script_nonce.reset();
    if (!replace_all(response.body, kStyleNoncePlaceholder, *style_nonce)) style_nonce.reset();
    // Each response carries its own nonces, so no copy of a page may be kept and reused.
    response.headers.emplace_back("Cache-Control", "no-store");
    const std::string value = policy_header_value(policy, script_nonce, style_nonce);
    // An empty policy gives an empty value, and then no Content-Security-Policy header is sent at
    // all.
    if (!value.empty()) response.headers.emplace_back("Content-Security-Policy", value);
    return response;
}

// Serves with an empty policy, so no policy header is sent; HTML pages still get their nonces and
// no-store.
AssetResponse BackendHost::serve_asset(const std::string& path) { return make_asset_response(asset(path), {}); }

}  // namespace fw

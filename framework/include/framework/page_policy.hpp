#pragma once
// What the framework's scheme answers for a request of its own origin: the asset with its
// headers (Content-Type always among them), and for HTML pages the content security policy
// with fresh nonces. Pages mark where the nonces go with the two placeholders; every HTML
// response replaces them with new random values and admits exactly those in the policy.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/backend.hpp"

namespace fw {

inline constexpr std::string_view kScriptNoncePlaceholder = "__CSP_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CSP_STYLE_NONCE__";

// Directive name to its sources, in order ("script-src" -> {"'self'"}).
struct ContentSecurityPolicy {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
};

// 128 random bits from the system's generator, base64-encoded.
std::string make_csp_nonce();

// "d1 s1 s2; d2 s3". A nonce is added to script-src (style-src) when one is given; a
// directive the policy does not list gets none.
std::string policy_header_value(const ContentSecurityPolicy& policy, const std::optional<std::string>& script_nonce,
                                const std::optional<std::string>& style_nonce);

// 404 without an asset; otherwise 200 with Content-Type, and for an HTML asset the
// placeholders replaced and the policy sent with fresh nonces for what the page marks.
AssetResponse make_asset_response(std::optional<Asset> asset, const ContentSecurityPolicy& policy);

}  // namespace fw

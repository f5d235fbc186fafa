/*
 * Runs libcurl's global set-up once per process and trims HTTP blanks from text.
 */
#include "services/curl_support.hpp"

#include <mutex>

namespace tavrin::services {

CURLcode ensure_curl_initialised() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    // Later calls return the first result, a failure included, without trying again.
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

std::string trim_http_whitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Empty or all-blank text gives an empty string.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace tavrin::services

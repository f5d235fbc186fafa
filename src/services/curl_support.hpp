#pragma once
// What every libcurl user of ours shares: the one global initialisation and owners for the
// lists and forms a request builds.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace tavrin::services {

// curl_global_init, once per process whoever asks first; its result on every call.
CURLcode ensure_curl_initialised();

// The text without the blanks HTTP allows around header values and error details.
std::string trim_http_whitespace(std::string_view text);

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlMimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;

}  // namespace tavrin::services

#pragma once
// What every libcurl user of ours shares: the one global initialisation, owners for the
// lists and forms a request builds, and the progress callback that ends a transfer once its
// task is aborted.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/runtime.hpp"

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

// CURLOPT_XFERINFOFUNCTION for a transfer whose CURLOPT_XFERINFODATA is a `Shared` with a
// boolean `aborted`: an aborted task marks it and stops the transfer.
template <class Shared>
int stop_when_task_aborted(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (!fw::this_task::is_aborted()) return 0;
    static_cast<Shared*>(user)->aborted = true;
    return 1;
}

}  // namespace tavrin::services

#pragma once
// The embedded pages under <scheme>://localhost/<path>, served from the assets of the window
// whose web view asks, each response with its headers (Content-Type among them, which WebKit
// needs once headers are set, or it refuses style sheets). Every web context that web views use
// has the scheme on it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "framework/backend.hpp"

namespace fw::gtk {

// Answers a request path (still percent-encoded) with the response to send.
using AssetSource = std::function<AssetResponse(const std::string& path)>;

// The web context of web views whose backend names no website-data folders, with WebKit's
// default folders (created on first use, on the main thread; never freed), serving `scheme`.
WebKitWebContext* shared_web_context(const std::string& scheme);

// A new web context (the caller owns the reference) serving `scheme` and keeping what sites
// store below `data_dir` and their caches below `cache_dir`. Main thread only.
WebKitWebContext* new_web_context(const std::string& scheme, const std::filesystem::path& data_dir,
                                  const std::filesystem::path& cache_dir);

// Where the requests of this web view are served from; null stops serving it (404 from then).
void set_asset_source(WebKitWebView* view, AssetSource* source);

}  // namespace fw::gtk

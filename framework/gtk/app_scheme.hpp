#pragma once
// The embedded pages under tavrin://localhost/<path>, served from the assets of the window
// whose web view asks, each response with its headers (Content-Type among them, which WebKit
// needs once headers are set, or it refuses style sheets). Every web view shares one web context, with the scheme on it.
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "framework/backend.hpp"

namespace fw::gtk {

// Answers a request path (still percent-encoded) with the response to send.
using AssetSource = std::function<AssetResponse(const std::string& path)>;

// The web context of every web view (created on first use, on the main thread).
WebKitWebContext* shared_web_context();

// Where the requests of this web view are served from; null stops serving it (404 from then).
void set_asset_source(WebKitWebView* view, AssetSource* source);

}  // namespace fw::gtk

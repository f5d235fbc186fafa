#include "page_address.hpp"

#include <glib.h>

#include <memory>

#include "framework/backend.hpp"

namespace fw::gtk {
namespace {

int default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

std::string lower(const char* text) {
    std::unique_ptr<char, decltype(&g_free)> lowered(g_ascii_strdown(text, -1), g_free);
    return lowered.get();
}

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

}  // namespace

std::string url_origin(const std::string& url) {
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return "null";
    UriPtr uri(parsed, g_uri_unref);
    const char* host = g_uri_get_host(uri.get());
    if (!host || !*host) return "null";

    std::string scheme = lower(g_uri_get_scheme(uri.get()));
    std::string origin = scheme + "://";
    std::string host_text = lower(host);
    // An IPv6 literal keeps its brackets in an origin.
    if (host_text.find(':') != std::string::npos) host_text = "[" + host_text + "]";
    origin += host_text;
    const int port = g_uri_get_port(uri.get());
    if (port != -1 && port != default_port(scheme)) origin += ":" + std::to_string(port);
    return origin;
}

std::string app_url(const std::string& scheme, const std::string& path) {
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
    return scheme + "://localhost/" + relative;
}

std::optional<std::string> asset_path(const std::string& app_scheme, const std::string& url) {
    // The path stays as written: the asset lookup decodes it, once.
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED_PATH, nullptr);
    if (!parsed) return std::nullopt;
    UriPtr uri(parsed, g_uri_unref);
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (!scheme || g_ascii_strcasecmp(scheme, app_scheme.c_str()) != 0) return std::nullopt;
    if (!host || g_ascii_strcasecmp(host, "localhost") != 0 || g_uri_get_port(uri.get()) != -1) return std::nullopt;
    std::string path = g_uri_get_path(uri.get());
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty()) path = "index.html";
    return path;
}

}  // namespace fw::gtk

/*
 * Serves files built into the program, each stored Brotli-compressed under a key that starts with
 * a slash, along with its MIME type and decompressed size. lookup turns a request path into a key
 * and tries, in order, the path, the path plus .html, and the path as a folder's index.html. A
 * path whose last segment has no extension then falls back to /index.html. The file is
 * decompressed on every lookup, and resolver wraps a copy of the assets in a lookup function.
 */
#include "framework/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "framework/text.hpp"

namespace fw {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool last_segment_has_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = segment.rfind('.');
    // dot > 0 keeps names like ".env" from counting, and the last test rejects a trailing dot:
    // "a.js" has one, "a." and ".env" do not.
    return dot != std::string_view::npos && dot > 0 && dot + 1 < segment.size();
}

}  // namespace

std::string_view mime_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain; charset=utf-8"},
    }};
    // Only the last dot counts and case is ignored: "archive.tar.gz" gives "gz", and "LOGO.PNG"
    // gives image/png.
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string extension = ascii_lower(file_name.substr(dot + 1));
    for (const auto& [known, type] : kTypes) {
        if (known == extension) return type;
    }
    if (extension == "otf") return "font/otf";
    return "application/octet-stream";
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it, such as a trailing "%4" or "%zz", is copied as
        // written; "%20" becomes a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
    for (const EmbeddedFile& file : files_) {
        if (file.key == key) return &file;
    }
    return nullptr;
}

std::optional<Asset> EmbeddedAssets::lookup(std::string_view request_path) const {
    std::string_view raw = request_path;
    // The trailing slash is dropped before decoding, so "/" becomes "" and then index.html, and
    // "/docs/" tries /docs, /docs.html and /docs/index.html.
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // The search is linear over all files, and the first key that matches wins.
    const EmbeddedFile* file = find("/" + path);
    if (!file) file = find("/" + path + ".html");
    if (!file) file = find("/" + path + "/index.html");
    if (!file && !last_segment_has_extension(path)) file = find("/index.html");
    if (!file) return std::nullopt;

    auto bytes = decompress(*file);
    if (!bytes) return std::nullopt;
    return Asset{std::string(file->mime_type), std::move(*bytes)};
}

std::optional<std::string> EmbeddedAssets::decompress(const EmbeddedFile& file) {
    // The buffer is sized to the recorded size; a decode that fails, or that yields a different
    // length, counts as corrupt and gives no asset.
    std::string out(file.size, '\0');
    std::size_t decoded_size = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        file.compressed.size(), file.compressed.data(), &decoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.size) return std::nullopt;
    return out;
}

AssetResolver EmbeddedAssets::resolver() const {
    // The lambda holds its own copy of this object, so it does not depend on this object's
    // lifetime.
    return [assets = *this](const std::string& path) { return assets.lookup(path); };
}

}  // namespace fw

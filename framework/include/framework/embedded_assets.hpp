#pragma once
// Pages and files compiled into the program (by the asset generator at build time, brotli
// compressed, identical files stored once) and the lookup that serves them by request path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/backend.hpp"

namespace fw {

struct EmbeddedFile {
    std::string_view key;  // "/" + the path in the source folder: "/index.html", "/assets/a.js"
    std::string_view mime_type;
    std::span<const std::uint8_t> compressed;  // one brotli stream, shared by identical files
    std::size_t size;                          // bytes after decompression
};

// The MIME type the generator records for a file name, by its extension.
std::string_view mime_type_for(std::string_view file_name);

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(std::span<const EmbeddedFile> files) : files_(files) {}

    // The file stored under exactly this key.
    const EmbeddedFile* find(std::string_view key) const;

    // A request path as the scheme hands it over (still percent-encoded): a trailing "/" and
    // the leading "/" are dropped, the rest decoded, "" means "index.html"; a missing path is
    // tried with ".html", then "/index.html", and last as "index.html" — but a path whose
    // last segment has an extension is a file, and a missing file is not found (never the
    // dashboard's page under another name).
    std::optional<Asset> lookup(std::string_view request_path) const;

    // Decompressed bytes; none when the stream is damaged or not of the recorded size.
    static std::optional<std::string> decompress(const EmbeddedFile& file);

    // A resolver over these files for AppContext::assets (the files must outlive it).
    AssetResolver resolver() const;

private:
    std::span<const EmbeddedFile> files_;
};

}  // namespace fw

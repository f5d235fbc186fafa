/*
 * Reads an update manifest from JSON text. It needs a non-empty version text that parses as a
 * semantic version, and it takes optional notes and pub_date texts. Under platforms it needs the
 * entry for one platform, with non-empty url and signature texts. The first field that fails ends
 * the read with an error naming it; on success the whole parsed JSON is kept in raw, and
 * current_platform gives the key this build looks up.
 */
#include "framework/update.hpp"

namespace fw::update {
namespace {

// An absent or null field gives no text rather than an error; any other non-string value, such as
// a number, is refused.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return err(std::string("update manifest field `") + key + "` is not a text");
    return std::optional<std::string>(found->get<std::string>());
}

// where is appended to the message, e.g. " for linux-x86_64", so a missing field of an entry names
// the platform; an empty string counts as missing.
Result<std::string> required_text(const Json& object, const std::string& where, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get<std::string>().empty())
        return err("update manifest has no `" + std::string(key) + "` text" + where);
    return found->get<std::string>();
}

}  // namespace

// Picked at compile time from the compiler's architecture macros; an architecture not listed
// yields linux-unknown, which a manifest would have to list under that name.
std::string current_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

Result<UpdateManifest> parse_manifest(std::string_view body, const std::string& platform) {
    // Parsed without exceptions, so bad JSON comes back as a discarded value instead of throwing.
    Json raw = Json::parse(body, nullptr, false);
    if (raw.is_discarded() || !raw.is_object()) return err("update manifest is not a JSON object");
    UpdateManifest manifest;

    auto version_text = required_text(raw, "", "version");
    if (!version_text) return version_text.failure();
    auto version = SemanticVersion::parse(version_text.value());
    if (!version) return err("update manifest version " + version.error());
    manifest.version = std::move(version.value());

    auto notes = optional_text(raw, "notes");
    if (!notes) return notes.failure();
    manifest.notes = std::move(notes.value());
    auto date = optional_text(raw, "pub_date");
    if (!date) return date.failure();
    manifest.pub_date = std::move(date.value());

    auto platforms = raw.find("platforms");
    if (platforms == raw.end() || !platforms->is_object()) return err("update manifest has no `platforms` object");
    auto entry = platforms->find(platform);
    if (entry == platforms->end() || !entry->is_object()) return err("update manifest has no entry for " + platform);
    const std::string where = " for " + platform;
    auto url = required_text(*entry, where, "url");
    if (!url) return url.failure();
    auto signature = required_text(*entry, where, "signature");
    if (!signature) return signature.failure();
    manifest.url = std::move(url.value());
    manifest.signature = std::move(signature.value());
    // Moved last, since platforms and entry point into raw and are read until this point.
    manifest.raw = std::move(raw);
    return manifest;
}

}  // namespace fw::update

/*
 * Checks minisign-format update signatures with libsodium. A base64-wrapped public key file is
 * parsed into its key id and 32-byte key, and a base64-wrapped signature file into its algorithm,
 * key id, signature, trusted comment and global signature. Both verify entry points first run the
 * same file checks in one fixed order. Only verify_signature then checks the package bytes,
 * through a 64-byte generic hash of them. Every failure comes back as an error message, not an
 * exception.
 */
#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "framework/update.hpp"

namespace fw::update {
namespace {

// Decoded key line: two algorithm bytes, an eight-byte key id, then the 32-byte key, at the
// offsets parse reads; the signature line has the same layout with a 64-byte signature.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

Status sodium_ready() {
    // The static runs sodium_init once, and a negative result is kept, so every later call reports
    // the same failure.
    static const int initialised = sodium_init();
    if (initialised < 0) return err("the signature library could not be initialised");
    return {};
}

// Strict base64 (standard alphabet, padded): every character must be consumed.
Result<std::string> decode_base64(std::string_view text) {
    // Room for the largest possible decoding plus slack: 8 characters give 8 / 4 * 3 + 3 = 9
    // bytes, resized below to the real length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Empty text is refused, and so is input where decoding stopped before the last character,
    // since end must reach the end of the text.
    if (text.empty() ||
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return err("not valid base64");
    }
    out.resize(length);
    return out;
}

// The lines of a key or signature file; one final line break is allowed, and so is a
// carriage return before each line break.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text ending in a line break adds no empty last line: a, break, b, break gives two lines, but
    // a followed by two breaks gives a and an empty line.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

struct SignatureFile {
    std::string algorithm;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

Result<SignatureFile> parse_signature_file(std::string_view base64_file) {
    auto decoded = decode_base64(base64_file);
    if (!decoded) return err("the update signature is not base64 of a minisign signature file");
    const auto lines = lines_of(decoded.value());
    // Exactly four lines: untrusted comment, signature line, trusted comment and the 64-byte
    // global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return err("the update signature is not a minisign signature file");
    auto signature_line = decode_base64(lines[1]);
    auto global_line = decode_base64(lines[3]);
    if (!signature_line || signature_line.value().size() != kSignatureLineBytes || !global_line ||
        global_line.value().size() != 64)
        return err("the update signature is not a minisign signature file");
    SignatureFile file;
    const std::string& bytes = signature_line.value();
    file.algorithm = bytes.substr(0, 2);
    std::memcpy(file.key_id.data(), bytes.data() + 2, 8);
    std::memcpy(file.signature.data(), bytes.data() + 10, 64);
    // Only the text after the prefix is kept, and it is this text that the global signature
    // covers, together with the signature bytes.
    file.trusted_comment = lines[2].substr(kTrustedPrefix.size());
    std::memcpy(file.global_signature.data(), global_line.value().data(), 64);
    return file;
}

// The trusted comment is words separated by blanks or tabs; one of them must be the version.
bool names_version(const std::string& comment, const std::string& version) {
    const std::string wanted = "version:" + version;
    std::size_t start = 0;
    while (true) {
        const auto end = comment.find_first_of(" \t", start);
        // Consecutive blanks yield empty words, which never match. For version 2.1 the word
        // version:2.1 matches, but version:2.10 does not.
        if (comment.substr(start, end == std::string::npos ? std::string::npos : end - start) == wanted) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
    std::uint64_t value = 0;
    // Byte 7 becomes the most significant, so the id reads as a little-endian number in upper-case
    // hex without leading zeros: byte 0x01 followed by seven zeros gives 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | key_id[static_cast<std::size_t>(i)];
    return fmt::format("{:X}", value);
}

Result<MinisignPublicKey> MinisignPublicKey::parse(std::string_view base64_key_file) {
    // An empty key is refused with its own message before the library is touched.
    if (base64_key_file.empty()) return err("no update public key is configured: this build cannot install updates");
    const auto malformed = [] { return err("the update public key is not a base64 minisign public key file"); };
    if (auto ready = sodium_ready(); !ready) return ready.failure();
    auto decoded = decode_base64(base64_key_file);
    if (!decoded) return malformed();
    const auto lines = lines_of(decoded.value());
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return malformed();
    auto key_line = decode_base64(lines[1]);
    if (!key_line || key_line.value().size() != kKeyLineBytes || key_line.value().compare(0, 2, "Ed") != 0)
        return malformed();
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), key_line.value().data() + 2, 8);
    std::memcpy(key.key.data(), key_line.value().data() + 10, 32);
    return key;
}

namespace {

// The file's own checks, in the order the install meets them; the parsed file on success.
Result<SignatureFile> checked_signature_file(const MinisignPublicKey& key, std::string_view base64_signature_file,
                                             const std::string& expected_version) {
    if (auto ready = sodium_ready(); !ready) return ready.failure();
    auto file = parse_signature_file(base64_signature_file);
    if (!file) return file.failure();
    const SignatureFile& signature = file.value();
    // The algorithm bytes decide the check: Ed is refused outright, ED goes on, and anything else
    // is unknown.
    if (signature.algorithm == "Ed")
        return err(
            "the update is signed in the legacy minisign format, which is refused: sign it with a prehashed "
            "(ED) signature");
    if (signature.algorithm != "ED") return err("the update signature uses an unknown algorithm");
    if (signature.key_id != key.key_id)
        return err("the update was signed with key " + key_id_text(signature.key_id) + ", but this build trusts key " +
                   key_id_text(key.key_id));

    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // a comment or version changed after signing fails here.
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return err("the trusted comment of the update signature does not match its signature");
    // The version is checked only after the comment's own signature holds.
    if (!names_version(signature.trusted_comment, expected_version))
        return err("the trusted comment of the update signature does not name version " + expected_version);
    return file;
}

}  // namespace

Status verify_signature_metadata(const MinisignPublicKey& key, std::string_view base64_signature_file,
                                 const std::string& expected_version) {
    // Runs every file check against the key and the expected version, without any package bytes.
    auto file = checked_signature_file(key, base64_signature_file, expected_version);
    if (!file) return file.failure();
    return {};
}

Status verify_signature(const MinisignPublicKey& key, std::string_view base64_signature_file, std::string_view data,
                        const std::string& expected_version) {
    auto file = checked_signature_file(key, base64_signature_file, expected_version);
    if (!file) return file.failure();
    // The package is hashed unkeyed to 64 bytes, and the signature is checked against that digest
    // rather than the raw bytes.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    if (crypto_sign_verify_detached(file.value().signature.data(), digest, sizeof digest, key.key.data()) != 0)
        return err("the update package does not match its signature");
    return {};
}

}  // namespace fw::update

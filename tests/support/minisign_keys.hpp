#pragma once
// A throwaway minisign key pair made with the minisign program, and signatures made by it,
// in the form an update manifest carries them (base64 of the whole file).
#include <filesystem>
#include <string>

namespace tavrin::test_support {

class MinisignKeys {
public:
    // Makes a key pair without a password in `folder`; throws when minisign fails.
    explicit MinisignKeys(std::filesystem::path folder);

    // Base64 of the public-key file, as the build's key setting holds it.
    std::string public_key() const { return public_key_; }
    // Base64 of the signature file of `data` with this trusted comment; legacy: the old
    // unhashed "Ed" form.
    std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const;

private:
    std::filesystem::path folder_;
    std::string public_key_;
};

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

}  // namespace tavrin::test_support

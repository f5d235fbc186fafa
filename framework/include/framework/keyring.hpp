#pragma once
// Named secrets in the desktop's keyring (the Secret Service on Linux). Every call blocks on the
// keyring and may run on any thread; a secret is text, found by a schema and one attribute.
#include <optional>
#include <string>

#include "framework/result.hpp"

namespace fw::keyring {

struct SecretRef {
    std::string schema;     // e.g. "org.example.App.Key"
    std::string attribute;  // the attribute's name
    std::string value;      // the attribute's value
};

// Whether a keyring answers a lookup at all (the secret need not exist).
Status answers(const SecretRef& ref);
// The secret, none when the keyring holds none under `ref`, or the keyring's error. The caller
// owns the text and should wipe it when done.
Result<std::optional<std::string>> lookup(const SecretRef& ref);
// Stores `secret` under `ref` in the default collection, shown to the user as `label`.
Status store(const SecretRef& ref, const std::string& label, const std::string& secret);

}  // namespace fw::keyring

/*
 * Reads and writes passwords in the desktop Secret Service through libsecret's blocking calls,
 * each keyed by a single string attribute taken from a SecretRef. Each call builds a one-attribute
 * schema from the ref, runs the lookup or store, and turns any GError into error text. answers()
 * only checks that a lookup succeeds, and zeroes any secret it finds before dropping it.
 */
#include "framework/keyring.hpp"

#include <cstring>

#include <libsecret/secret.h>

namespace fw::keyring {
namespace {

// libsecret keeps a pointer to the schema for the call only; one is built per call.
struct Schema {
    // The schema holds raw pointers into ref's strings, so ref must outlive this object. Attribute
    // slots after index 0 stay zeroed, which ends libsecret's attribute list.
    explicit Schema(const SecretRef& ref) {
        schema.name = ref.schema.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0].name = ref.attribute.c_str();
        schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    }
    SecretSchema schema{};
};

// Takes ownership of error and frees it when it is present. A null error gets the generic text.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown Secret Service error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Status answers(const SecretRef& ref) {
    auto found = lookup(ref);
    if (!found) return found.failure();
    // Zeroes the found string's bytes before it is destroyed, so the secret does not stay in
    // released memory.
    if (found.value()) std::memset(found.value()->data(), 0, found.value()->size());
    return {};
}

Result<std::optional<std::string>> lookup(const SecretRef& ref) {
    Schema schema(ref);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(&schema.schema, nullptr, &error, ref.attribute.c_str(), ref.value.c_str(), nullptr);
    if (error) {
        if (secret) secret_password_free(secret);
        return err(take_error(error));
    }
    // With no error and no secret, no item matched. That is a success holding an empty optional,
    // not a failure.
    if (!secret) return std::optional<std::string>();
    std::string text(secret);
    secret_password_free(secret);  // wipes libsecret's copy
    return std::optional<std::string>(std::move(text));
}

Status store(const SecretRef& ref, const std::string& label, const std::string& secret) {
    Schema schema(ref);
    GError* error = nullptr;
    gboolean stored =
        secret_password_store_sync(&schema.schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &error, ref.attribute.c_str(), ref.value.c_str(), nullptr);
    // The store can report false without setting a GError; take_error then gives the generic text.
    if (!stored || error) return err(take_error(error));
    return {};
}

}  // namespace fw::keyring

/*
 * Serves a minimal Secret Service: first the service object, then one collection object at both
 * the login path and the default alias path, and only then the bus name, so clients find every
 * object once the name appears. Items live in items_, keyed by object path and guarded by mutex_,
 * because handlers run on the bus thread while stored() is read on the test thread. answering_ is
 * flipped from the test thread and checked at the start of every method call on either object.
 * Secrets travel unencrypted in one fixed "plain" session.
 */
#pragma once
// A keyring on this process's own session bus: a Secret Service (the plain session only, one
// default collection, unlocked) that keeps its secrets in memory. It may stop answering (every
// call refused as by a service that is not there) and answer again later, as a keyring does
// that is not up yet at login.
#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_test_support.hpp"

namespace fw::gtk::testing {

inline constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
inline constexpr const char* kSecretServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kSecretCollectionPath = "/org/freedesktop/secrets/collection/login";
inline constexpr const char* kSecretDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";
inline constexpr const char* kSecretSessionPath = "/org/freedesktop/secrets/session/s1";

inline constexpr const char* kSecretServiceXml = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/><arg type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="CreateCollection">
      <arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)xml";

inline constexpr const char* kSecretCollectionXml = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
  </interface>
</node>)xml";

class FakeSecretService {
public:
    // Collections always lists just the login collection.
    FakeSecretService() {
        bus_.add_object(kSecretServicePath, kSecretServiceXml, [this](const BusThread::Call& call) {
            return service_call(call);
        }, [this](const std::string& property) -> GVariant* {
            if (property != "Collections") return nullptr;
            const char* paths[] = {kSecretCollectionPath, nullptr};
            return g_variant_new_objv(paths, -1);
        });
        // The collection, also under the path of its alias "default", which clients call directly.
        for (const char* path : {kSecretCollectionPath, kSecretDefaultAliasPath}) {
            bus_.add_object(path, kSecretCollectionXml, [this](const BusThread::Call& call) {
                return collection_call(call);
            }, [this](const std::string& property) -> GVariant* {
                if (property == "Label") return g_variant_new_string("Login");
                if (property == "Locked") return g_variant_new_boolean(FALSE);
                if (property == "Items") return item_paths();
                return nullptr;
            });
        }
        // The name is taken after the objects are registered, so no client can call a path that is
        // not served yet.
        bus_.own_name(kSecretServiceName);
    }
    // Read on the bus thread at each method call, so the switch takes effect from the next call
    // on.
    void answer() { answering_ = true; }
    void stop_answering() { answering_ = false; }

    std::size_t stored() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    struct Item {
        std::map<std::string, std::string> attributes;
        std::string secret;
    };

    // Lists item paths in the map's key order, for example .../login/i1 before .../login/i2.
    GVariant* item_paths() const {
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        std::lock_guard lock(mutex_);
        for (const auto& [path, item] : items_) g_variant_builder_add(&paths, "o", path.c_str());
        return g_variant_builder_end(&paths);
    }

    // Names the error a client gets when no service is there at all. The method handler in
    // BusThread turns the null reply into that error.
    GVariant* refuse(const BusThread::Call& call) {
        *call.error_name = "org.freedesktop.DBus.Error.ServiceUnknown";
        return nullptr;
    }

    GVariant* service_call(const BusThread::Call& call) {
        if (!answering_) return refuse(call);
        // Only the "plain" algorithm is accepted. The session output is an empty string, and the
        // session path is the same for every client.
        if (call.method == "OpenSession") {
            const gchar* algorithm = nullptr;
            g_variant_get(call.parameters, "(&sv)", &algorithm, nullptr);
            if (std::string(algorithm) != "plain") {
                *call.error_name = "org.freedesktop.DBus.Error.NotSupported";
                return nullptr;
            }
            return g_variant_new("(vo)", g_variant_new_string(""), kSecretSessionPath);
        }
        // Any alias name, not only "default", resolves to the one collection.
        if (call.method == "ReadAlias") return g_variant_new("(o)", kSecretCollectionPath);
        // The one collection stands for any asked for.
        if (call.method == "CreateCollection") return g_variant_new("(oo)", kSecretCollectionPath, "/");
        // An item matches when every asked attribute is present with an equal value, so an empty
        // query matches every item. All matches go in the unlocked list, and the locked list is
        // always empty.
        if (call.method == "SearchItems") {
            GVariantIter* wanted = nullptr;
            g_variant_get(call.parameters, "(a{ss})", &wanted);
            std::map<std::string, std::string> asked;
            const gchar* key = nullptr;
            const gchar* value = nullptr;
            while (g_variant_iter_next(wanted, "{&s&s}", &key, &value)) asked[key] = value;
            g_variant_iter_free(wanted);
            GVariantBuilder unlocked;
            g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
            {
                std::lock_guard lock(mutex_);
                for (const auto& [path, item] : items_) {
                    bool matches = true;
                    for (const auto& [name, text] : asked) {
                        auto found = item.attributes.find(name);
                        matches &= found != item.attributes.end() && found->second == text;
                    }
                    if (matches) g_variant_builder_add(&unlocked, "o", path.c_str());
                }
            }
            GVariantBuilder locked;
            g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
            return g_variant_new("(aoao)", &unlocked, &locked);
        }
        // Reports every requested object as unlocked at once; the prompt "/" means no prompt is
        // needed.
        if (call.method == "Unlock") {
            GVariant* objects = g_variant_get_child_value(call.parameters, 0);
            return g_variant_new("(@ao o)", objects, "/");
        }
        // The session argument is not read, and unknown paths are skipped. Each secret carries
        // empty parameters, the stored bytes and the content type "text/plain".
        if (call.method == "GetSecrets") {
            GVariantIter* paths = nullptr;
            g_variant_get(call.parameters, "(ao&o)", &paths, nullptr);
            GVariantBuilder secrets;
            g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
            const gchar* path = nullptr;
            std::lock_guard lock(mutex_);
            while (g_variant_iter_next(paths, "&o", &path)) {
                auto found = items_.find(path);
                if (found == items_.end()) continue;
                const std::string& secret = found->second.secret;
                g_variant_builder_add(
                    &secrets, "{o(o@ay@ays)}", path, kSecretSessionPath,
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1), "text/plain");
            }
            g_variant_iter_free(paths);
            return g_variant_new("(a{o(oayays)})", &secrets);
        }
        // Any other method gets a null reply, which BusThread turns into an "org.example.Error"
        // error reply.
        return nullptr;
    }

    // Only CreateItem is answered. Its arguments are the properties, the secret struct and a
    // boolean that is not read here.
    GVariant* collection_call(const BusThread::Call& call) {
        if (!answering_) return refuse(call);
        if (call.method != "CreateItem") return nullptr;
        GVariant* properties = g_variant_get_child_value(call.parameters, 0);
        GVariant* secret = g_variant_get_child_value(call.parameters, 1);
        Item item;
        // Without an attributes property, the item is stored with empty attributes, and any later
        // item without attributes replaces it.
        if (GVariant* attributes =
                g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
            GVariantIter iter;
            g_variant_iter_init(&iter, attributes);
            const gchar* key = nullptr;
            const gchar* value = nullptr;
            while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) item.attributes[key] = value;
            g_variant_unref(attributes);
        }
        // Child 2 of the (oayays) secret is the value bytes; the parameters and content type are
        // ignored.
        GVariant* value = g_variant_get_child_value(secret, 2);
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
        item.secret.assign(bytes, size);
        g_variant_unref(value);
        g_variant_unref(secret);
        g_variant_unref(properties);
        std::lock_guard lock(mutex_);
        // Replacing: an item with the same attributes takes the new secret.
        std::string path;
        // Items are never removed, and matching attributes overwrite an existing item, so at most
        // one path can match here.
        for (const auto& [existing, held] : items_) {
            if (held.attributes == item.attributes) path = existing;
        }
        // New paths count up from the map size: the first item is .../login/i1 and the second is
        // .../login/i2.
        if (path.empty()) path = std::string(kSecretCollectionPath) + "/i" + std::to_string(items_.size() + 1);
        items_[path] = std::move(item);
        // Answers the item path, with "/" for no prompt.
        return g_variant_new("(oo)", path.c_str(), "/");
    }

    // Atomic because the test thread writes it while the bus thread reads it.
    std::atomic<bool> answering_{true};
    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    BusThread bus_;  // last: it stops serving before the items go
};

}  // namespace fw::gtk::testing

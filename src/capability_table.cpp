/*
 * Turns the capability JSON into a table in two passes. First, groups are parsed into a map by
 * name; outside development builds, development groups stay in it only as empty entries. Then each
 * grant adds, for every group and command it names, one grant without a URL pattern if the group
 * is local and one grant per remote pattern. This build's table is parsed once, on first use, from
 * the compiled-in text, and the access check consults it for each call.
 */
#include "capability_table.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/build_config.hpp"
#include "framework/json.hpp"

namespace tavrin {
namespace {

struct CallerGroup {
    std::vector<std::string> windows;
    bool local = false;
    std::vector<fw::UrlPattern> remote;
};

// The first item that is not text fails the whole list, and the error names `what`.
fw::Result<std::vector<std::string>> string_list(const fw::Json& value, const std::string& what) {
    if (!value.is_array()) return fw::err(what + " is not a list");
    std::vector<std::string> items;
    for (const auto& item : value) {
        if (!item.is_string()) return fw::err(what + " holds a value that is not text");
        items.push_back(item.get<std::string>());
    }
    return items;
}

fw::Result<CallerGroup> parse_group(const std::string& name, const fw::Json& value) {
    if (!value.is_object()) return fw::err("group " + name + " is not an object");
    CallerGroup group;
    // A missing windows key reads as an empty list, and so fails as naming no window.
    auto windows = string_list(value.value("windows", fw::Json::array()), "windows of group " + name);
    if (!windows) return windows.failure();
    if (windows.value().empty()) return fw::err("group " + name + " names no window");
    group.windows = std::move(windows.value());
    group.local = value.value("local", false);
    auto remote = string_list(value.value("remote", fw::Json::array()), "remote patterns of group " + name);
    if (!remote) return remote.failure();
    for (const auto& text : remote.value()) {
        auto pattern = fw::UrlPattern::parse(text);
        if (!pattern) return fw::err("group " + name + ": " + pattern.error());
        group.remote.push_back(std::move(pattern.value()));
    }
    return group;
}

}  // namespace

fw::Result<fw::CapabilityTable> parse_capability_table(std::string_view json, bool development) {
    fw::Json document = fw::Json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return fw::err("capability table is not a JSON object");
    const fw::Json groups_json = document.value("groups", fw::Json::object());
    if (!groups_json.is_object()) return fw::err("capability groups are not an object");

    std::map<std::string, std::optional<CallerGroup>> groups;  // none: left out of this build
    for (const auto& [name, value] : groups_json.items()) {
        // A development group is skipped unparsed outside development builds, so its errors
        // surface only there. Its name stays known, so grants that name it still pass.
        if (value.is_object() && value.value("development", false) && !development) {
            groups[name] = std::nullopt;
            continue;
        }
        auto group = parse_group(name, value);
        if (!group) return group.failure();
        groups[name] = std::move(group.value());
    }

    fw::CapabilityTable table(config::kPageOrigin);
    const fw::Json grants = document.value("grants", fw::Json::array());
    if (!grants.is_array()) return fw::err("capability grants are not a list");
    for (const auto& entry : grants) {
        if (!entry.is_object()) return fw::err("a capability grant is not an object");
        auto group_names = string_list(entry.value("groups", fw::Json::array()), "groups of a grant");
        if (!group_names) return group_names.failure();
        auto commands = string_list(entry.value("commands", fw::Json::array()), "commands of a grant");
        if (!commands) return commands.failure();
        for (const auto& group_name : group_names.value()) {
            auto found = groups.find(group_name);
            // An unknown group fails the whole table rather than being skipped.
            if (found == groups.end()) return fw::err("grant names unknown group " + group_name);
            if (!found->second) continue;
            const CallerGroup& group = *found->second;
            for (const auto& command : commands.value()) {
                if (command.empty()) return fw::err("grant of group " + group_name + " names an empty command");
                // A local group with two patterns adds three grants per command; a group that is
                // neither local nor remote adds none.
                if (group.local) table.grant(command, fw::Grant{group.windows, std::nullopt});
                for (const auto& pattern : group.remote) table.grant(command, fw::Grant{group.windows, pattern});
            }
        }
    }
    return table;
}

const fw::CapabilityTable& capability_table() {
    // The static is built once, on the first call. If the lambda throws, the static stays unset,
    // so each later call parses again and throws again.
    static const fw::CapabilityTable table = [] {
        const auto bytes = config::capabilities_json();
        auto parsed = parse_capability_table(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), config::kDevelopmentBuild);
        if (!parsed) throw std::logic_error("the compiled-in capability table is broken: " + parsed.error());
        return std::move(parsed.value());
    }();
    return table;
}

void install_access_check(fw::AppBuilder& builder) {
    // Every invoke is checked against the table before its handler runs, so the first page call
    // also triggers the parse.
    builder.access_check([](const fw::Invoke& call) { return capability_table().allows(call); });
}

}  // namespace tavrin

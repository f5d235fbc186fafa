#include <optional>
#include <string>

#include "framework/desktop.hpp"
#include "framework/env.hpp"
#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {
namespace {

// "en_US.UTF-8" -> "en-US"; the C and POSIX locales name no language.
std::optional<std::string> page_locale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env::get(variable);
        if (!value || value->empty()) continue;
        std::string tag = value->substr(0, value->find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
        for (char& c : tag) {
            if (c == '_') c = '-';
        }
        return tag;
    }
    return std::nullopt;
}

void answer(Invoke& call, Json value) { call.resolver.resolve(std::move(value)); }

}  // namespace

std::unique_ptr<Plugin> os_info() {
    return make_plugin("os", [](AppHandle& app) -> Status {
        auto& core = core_of(app);
        core.register_command("plugin:os|platform", [](AppHandle&, Invoke& call) { answer(call, fw::os_info().platform); });
        core.register_command("plugin:os|os_type", [](AppHandle&, Invoke& call) { answer(call, fw::os_info().platform); });
        core.register_command("plugin:os|family", [](AppHandle&, Invoke& call) { answer(call, fw::os_info().family); });
        core.register_command("plugin:os|arch", [](AppHandle&, Invoke& call) { answer(call, fw::os_info().arch); });
        core.register_command("plugin:os|version", [](AppHandle&, Invoke& call) { answer(call, fw::os_info().version); });
        core.register_command("plugin:os|exe_extension", [](AppHandle&, Invoke& call) { answer(call, ""); });
        core.register_command("plugin:os|locale", [](AppHandle&, Invoke& call) {
            auto locale = page_locale();
            answer(call, locale ? Json(*locale) : Json(nullptr));
        });
        return {};
    });
}

}  // namespace fw::plugins

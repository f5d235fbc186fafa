#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {
namespace {

void ask(AppHandle& app, Invoke& call) {
    auto message = args::required_string(call, "message");
    if (!message) {
        call.resolver.reject(message.error());
        return;
    }
    auto title = args::optional_string(call, "title");
    if (!title) {
        call.resolver.reject(title.error());
        return;
    }
    std::string shown_title = title.value().value_or(app.context().product_name);
    run_as_task(app, call, [shown_title, text = message.value()](AppHandle& a, const Invoke& c) {
        auto answer = a.dialogs().ask(shown_title, text);
        if (answer) {
            c.resolver.resolve(answer.value());
        } else {
            c.resolver.reject(answer.error());
        }
    });
}

}  // namespace

std::unique_ptr<Plugin> dialog() {
    return make_plugin("dialog", [](AppHandle& app) -> Status {
        core_of(app).register_command("plugin:dialog|ask", ask);
        core_of(app).register_command("plugin:dialog|confirm", ask);
        return {};
    });
}

}  // namespace fw::plugins

/*
 * Turns a store that could not be read into a desktop notification, through a callback registered
 * with the stores facility. Settings and sign-in stores get their own wording, any other store a
 * generic one, always with path and reason.
 */
#include "shell/unreadable_stores.hpp"

#include "commands/auth.hpp"
#include "commands/settings.hpp"
#include "framework/log.hpp"
#include "utils/logger.hpp"

namespace tavrin {

std::string unreadable_store_message(const fw::UnreadableStore& found) {
    std::string what = "Data";
    std::string meanwhile = "Tavrin goes on without it";
    // With reason R: "Your settings could not be read from <path> (R). Tavrin uses its default
    // settings for now and leaves the file as it is."
    if (found.name == kSettingsStoreName) {
        what = "Your settings";
        meanwhile = "Tavrin uses its default settings for now";
    } else if (found.name == commands::kAuthStoreName) {
        what = "Your sign-in";
        meanwhile = "Tavrin starts signed out for now";
    }
    return what + " could not be read from " + found.path.string() + " (" + found.reason + "). " + meanwhile +
           " and leaves the file as it is.";
}

void tell_unreadable_stores(fw::AppHandle& app) {
    // The callback keeps its own copy of the handle; a notification that cannot be shown is only
    // logged.
    app.stores().on_unreadable([app](const fw::UnreadableStore& found) {
        const std::string body = unreadable_store_message(found);
        if (auto shown = app.notifications().show(app.context().product_name, body); !shown) {
            fw::log::warn(utils::logger::kAppTarget, "The unreadable store {} could not be told: {}", found.name,
                          shown.error());
        }
    });
}

}  // namespace tavrin

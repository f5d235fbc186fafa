#pragma once
// A page's channel: a command argument through which the command sends messages back while
// it runs (progress, for example). The page passes the text "__CHANNEL__:<id>" (<id> a
// positive integer it chose) and listens to the event of that very name; each message is
// delivered as that event's payload, in order, to the calling window's page alone.
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/commands.hpp"

namespace fw {

class Channel {
public:
    // The channel in argument `key` of the call; none when the key is missing or null.
    static Result<std::optional<Channel>> from_arg(const AppHandle& app, const Invoke& call, const std::string& key);

    // Fails when the calling window has gone.
    Status send(const Json& message) const;
    const std::string& event_name() const { return event_; }

private:
    Channel(Window window, std::string event) : window_(std::move(window)), event_(std::move(event)) {}
    Window window_;
    std::string event_;
};

}  // namespace fw

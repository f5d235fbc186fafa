/*
 * Turns a command argument that names a page channel into a Channel bound to the calling window,
 * and sends messages on it as page events. from_arg gives an empty optional when the argument is
 * absent or null, and an error when it is malformed or the calling window cannot be found.
 */
#include "framework/channel.hpp"

#include <algorithm>
#include <cctype>

namespace fw {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

bool is_channel_id(std::string_view id) {
    // One to eighteen digits with no leading zero: "__CHANNEL__:42" passes, while
    // "__CHANNEL__:042" and "__CHANNEL__:" fail.
    return !id.empty() && id.size() <= 18 && id.front() != '0' &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

Result<std::optional<Channel>> Channel::from_arg(const AppHandle& app, const Invoke& call, const std::string& key) {
    if (!call.args.is_object()) return std::optional<Channel>();
    auto found = call.args.find(key);
    if (found == call.args.end() || found->is_null()) return std::optional<Channel>();
    if (!found->is_string()) return err(args::error_text(call, key, "expected a channel"));
    const std::string text = found->get<std::string>();
    if (!text.starts_with(kChannelPrefix) || !is_channel_id(std::string_view(text).substr(kChannelPrefix.size())))
        return err(args::error_text(call, key, "expected a channel"));
    auto window = app.get_window(call.window_label);
    if (!window) return err(args::error_text(call, key, "the calling window has no page to send to"));
    return std::optional<Channel>(Channel(*window, text));
}

Status Channel::send(const Json& message) const { return window_.emit_to_page(event_, message); }

}  // namespace fw

#pragma once
// Page-to-native commands. A call carries its name, JSON arguments, the calling window's
// label and the calling document's origin; exactly one reply goes back, from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace fw {

class Resolver {
public:
    using ReplyFn = std::function<void(Result<Json>)>;
    Resolver() = default;
    explicit Resolver(ReplyFn reply);

    // The first reply wins; later ones are ignored. Returns whether this one was sent.
    bool resolve(Json value) const;
    bool reject(std::string error) const;
    bool reply(Result<Json> result) const;
    bool replied() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class AppHandle;

struct Invoke {
    std::string command;
    Json args = Json::object();
    std::string window_label;
    std::string origin;  // the top frame's committed origin, e.g. "app://localhost"
    Resolver resolver;
};

// Answers whether it handled the call; unhandled calls get "Command <name> not found".
using CommandDispatcher = std::function<bool(AppHandle& app, Invoke& call)>;
// Answers whether the caller may call the command; refused calls get
// "Command <name> not allowed by ACL" and never reach the dispatcher.
using AccessCheck = std::function<bool(const Invoke& call)>;

std::string command_not_found_text(const std::string& command);
std::string command_not_allowed_text(const std::string& command);
// A call refused because too many calls of its window wait already: "Command <name> refused:
// too many calls from this window are waiting".
std::string command_refused_text(const std::string& command);

// Argument extraction by exact key, with the framework's argument error texts:
// "invalid args `key` for command `name`: <reason>".
namespace args {
std::string error_text(const Invoke& call, const std::string& key, const std::string& reason);
Result<std::string> required_string(const Invoke& call, const std::string& key);
Result<std::optional<std::string>> optional_string(const Invoke& call, const std::string& key);
Result<std::optional<bool>> optional_bool(const Invoke& call, const std::string& key);
// The raw value of a required key (any JSON type), for record arguments.
Result<Json> required_value(const Invoke& call, const std::string& key);
}  // namespace args

}  // namespace fw

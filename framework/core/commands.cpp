/*
 * Lets a command answer its page exactly once through copies of a Resolver that share one State,
 * and builds the error texts that commands and argument readers report. The first resolve, reject
 * or reply to win the atomic flag calls the reply function and drops it, and every later call
 * returns false. When the last copy goes away with no reply sent, the State's destructor sends a
 * dropped-reply error. The args helpers read typed values from the call's argument object, and any
 * key counts as absent when the arguments are not an object.
 */
#include "framework/commands.hpp"

namespace fw {

struct Resolver::State {
    explicit State(ReplyFn fn) : reply(std::move(fn)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // A call whose every resolver is gone without an answer would leave its page waiting.
    ~State() {
        // The exchange makes a destructor that runs after a reply do nothing, and it also does
        // nothing when the function is null.
        if (replied.exchange(true) || !reply) return;
        try {
            reply(err("command dropped its reply"));
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing can be reported from here
        }
    }

    ReplyFn reply;
    std::atomic<bool> replied{false};
};

Resolver::Resolver(ReplyFn reply) : state_(std::make_shared<State>(std::move(reply))) {}

bool Resolver::resolve(Json value) const { return reply(Result<Json>(std::move(value))); }

bool Resolver::reject(std::string error) const { return reply(Result<Json>(err(std::move(error)))); }

bool Resolver::reply(Result<Json> result) const {
    // A Resolver without state can never answer, and the atomic exchange lets only one caller
    // across threads go on.
    if (!state_ || state_->replied.exchange(true)) return false;
    // Only the winner ever touches the function again; releasing it frees what it holds.
    auto fn = std::move(state_->reply);
    // A moved-from std::function is valid but unspecified, so it is nulled explicitly; the
    // destructor then finds no function to call.
    state_->reply = nullptr;
    if (fn) fn(std::move(result));
    return true;
}

bool Resolver::replied() const { return state_ && state_->replied.load(); }

std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

std::string command_not_allowed_text(const std::string& command) {
    return "Command " + command + " not allowed by ACL";
}

std::string command_refused_text(const std::string& command) {
    return "Command " + command + " refused: too many calls from this window are waiting";
}

namespace args {
namespace {

// How a JSON reader names the value it got instead of the one it expected.
std::string unexpected(const Json& value) {
    // Names the JSON type with its value where short: 5 becomes "integer `5`", and strings are
    // dumped quoted with invalid UTF-8 replaced instead of throwing.
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "value";
}

std::string invalid_type(const Json& value, const char* expected) {
    return "invalid type: " + unexpected(value) + ", expected " + expected;
}

std::string missing(const Invoke& call, const std::string& key) {
    return "command " + call.command + " missing required key " + key;
}

// The value under `key`, or null when absent (also when the arguments are not an object).
const Json* find(const Invoke& call, const std::string& key) {
    if (!call.args.is_object()) return nullptr;
    auto found = call.args.find(key);
    return found == call.args.end() ? nullptr : &*found;
}

}  // namespace

// A missing "path" on command "open" reads: "invalid args `path` for command `open`: command open
// missing required key path".
std::string error_text(const Invoke& call, const std::string& key, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + call.command + "`: " + reason;
}

Result<std::string> required_string(const Invoke& call, const std::string& key) {
    const Json* value = find(call, key);
    if (!value) return err(error_text(call, key, missing(call, key)));
    if (!value->is_string()) return err(error_text(call, key, invalid_type(*value, "a string")));
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Invoke& call, const std::string& key) {
    const Json* value = find(call, key);
    // The optional readers treat a present null like an absent key, whereas required_value returns
    // a present null as it is.
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return err(error_text(call, key, invalid_type(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<bool>> optional_bool(const Invoke& call, const std::string& key) {
    const Json* value = find(call, key);
    if (!value || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return err(error_text(call, key, invalid_type(*value, "a boolean")));
    return std::optional<bool>(value->get<bool>());
}

Result<Json> required_value(const Invoke& call, const std::string& key) {
    const Json* value = find(call, key);
    if (!value) return err(error_text(call, key, missing(call, key)));
    return *value;
}

}  // namespace args
}  // namespace fw

/*
 * Builds the script that gives a page its command bridge, and reads and writes the messages
 * exchanged with it. script fills a JavaScript template with the page's global name, the message
 * handler's name and the byte limit. The page posts JSON messages tagged with its token: hello,
 * invoke with an id and command, or wait to long-poll for events. parse_message checks size and
 * nesting and sorts each message into Hello, Wait, Call or RefusedCall, a call to be answered with
 * an error. reply_text, event_text and batch_text write the answers the script parses.
 */
#include "command_bridge.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace fw::gtk::bridge {
namespace {

// Everything the bridge needs is captured before any page script runs, so a page that
// replaces JSON, Map or the message handler later cannot reach the token.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "@GLOBAL@")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var then = Promise.prototype.then;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var token = Array.prototype.map.call(words, function (w) { return w.toString(16); }).join("-");
  var listeners = new Map();
  var nextId = 1;

  // The bytes the message has as UTF-8, counted only as far as the limit needs.
  function utf8Length(text) {
    if (text.length > @MAX_BYTES@) return text.length;
    if (text.length * 3 <= @MAX_BYTES@) return text.length;
    var bytes = 0;
    for (var i = 0; i < text.length; i++) {
      var unit = text.charCodeAt(i);
      if (unit < 0x80) bytes += 1;
      else if (unit < 0x800) bytes += 2;
      else if (unit >= 0xD800 && unit < 0xDC00) { bytes += 4; i++; }
      else bytes += 3;
    }
    return bytes;
  }

  // The native side answers a message as its reply's message, which rejects the message's
  // promise: the answer is the text of that rejection. Anything else that ends the promise
  // (no reply, the handler gone) is no answer.
  function answerOf(rejection) {
    var text = typeof rejection === "string" ? rejection : rejection && rejection.message;
    if (typeof text !== "string") return undefined;
    try { return parse(text); } catch (error) { return undefined; }
  }

  // A call's reply settles the promise of its own message: {"ok": bool, "value": V} as JSON
  // text, read with the parser taken at document start.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var message;
      try {
        message = stringify({
          token: token, kind: "invoke", id: nextId++, cmd: String(cmd),
          args: args === undefined || args === null ? {} : args
        });
      } catch (error) {
        reject(String(error));
        return;
      }
      if (utf8Length(message) > @MAX_BYTES@) {
        reject("the call's message exceeds the @MAX_BYTES@-byte limit");
        return;
      }
      then.call(post(message), function () { reject("the call got no reply"); }, function (rejection) {
        var reply = answerOf(rejection);
        if (!reply || typeof reply !== "object" || Array.isArray(reply)) { reject(String(rejection)); return; }
        if (reply.ok === true) resolve(reply.value); else reject(reply.value);
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    var name = String(event);
    var entries = listeners.get(name);
    if (!entries) { entries = new Set(); listeners.set(name, entries); }
    var entry = { handler: handler };
    entries.add(entry);
    return Promise.resolve(function unlisten() { entries.delete(entry); });
  }

  function dispatch(event, payload) {
    var entries = listeners.get(event);
    if (!entries) return;
    // A copy: a handler may add or remove listeners while the event is handed round.
    var handlers = Array.from(entries);
    for (var i = 0; i < handlers.length; i++) {
      try {
        handlers[i].handler({ event: event, payload: payload });
      } catch (error) {
        setTimeout(rethrow, 0, error);
      }
    }
  }

  function rethrow(error) { throw error; }

  // Events come as answers to one request kept waiting at the native side: a JSON array of
  // [event, payload] pairs, everything that came since the last answer. The next request goes
  // out once they have been handed over; a request answered with nothing ends the document's
  // events (the native side only does so for a document it no longer shows). Made once: a
  // request costs the page no new function or text.
  var waitMessage = stringify({ token: token, kind: "wait" });
  function received(rejection) {
    var events = answerOf(rejection);
    if (!Array.isArray(events)) return;
    for (var i = 0; i < events.length; i++) dispatch(events[i][0], events[i][1]);
    receive();
  }
  function ignore() {}
  function receive() { then.call(post(waitMessage), ignore, received); }

  Object.defineProperty(window, "@GLOBAL@", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, enumerable: false, configurable: false
  });
  then.call(post(stringify({ token: token, kind: "hello" })), ignore, ignore);
  receive();
})();
)JS";

// Compact output with no indentation, so each reply or event is one line of text.
std::string js_text(const Json& value) {
    // ASCII-only output: no raw line separators, and broken UTF-8 replaced, not thrown.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Replaces every occurrence of each placeholder in turn, resuming the search after the inserted
// value so the value itself is never searched.
std::string with_names(std::string text, const PageNames& names) {
    // The limit goes into the script as decimal text, so the page and parse_message count against
    // the same number.
    const std::string max_bytes = std::to_string(kMaxMessageBytes);
    const std::pair<std::string_view, const std::string&> fields[] = {
        {"@GLOBAL@", names.page_global}, {"@HANDLER@", names.message_handler}, {"@MAX_BYTES@", max_bytes}};
    for (const auto& [field, value] : fields) {
        for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
            text.replace(at, field.size(), value);
    }
    return text;
}

// The top-level fields a call names before its arguments (the bridge writes them first), read
// from a message the parser cannot take whole: far enough to answer the call that posted it.
class CallFields final : public nlohmann::json_sax<Json> {
public:
    // Filled only from top-level strings, or an unsigned number for id, read before the parser
    // stops; fields not reached stay empty or 0.
    std::string token;
    std::string kind;
    std::uint64_t id = 0;
    std::string command;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    // A negative or fractional id arrives through another event and leaves id at 0.
    bool number_unsigned(number_unsigned_t value) override {
        if (depth_ == 1 && key_ == "id") id = value;
        return scalar();
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (depth_ == 1) {
            if (key_ == "token") token = value;
            if (key_ == "kind") kind = value;
            if (key_ == "cmd") command = value;
        }
        return scalar();
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(); }
    // Only top-level keys are remembered; keys of nested objects never name a field.
    bool key(string_t& value) override {
        if (depth_ == 1) key_ = value;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // Stopping at the first error keeps what was read before it: from
    // {"token":"t","kind":"invoke","id":3,"cmd":"c","args":{x all four fields are set.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar() {
        // A value of a field is taken once; what a nested value holds is not a field.
        if (depth_ == 1) key_.clear();
        return true;
    }
    // The key is cleared before descending, so {"id":[7]} leaves id at 0, because the 7 is read at
    // depth 2.
    bool open() {
        if (depth_ == 1) key_.clear();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::string key_;
};

// A call that cannot be read but says who posted it and which promise waits: refused, so the
// page hears why instead of waiting for ever.
std::optional<RefusedCall> unreadable_call(std::string_view text) {
    CallFields fields;
    (void)Json::sax_parse(text.begin(), text.end(), &fields, nlohmann::detail::input_format_t::json, false);
    // Only an invoke with a non-empty token and a non-zero id can be answered; the command may be
    // empty.
    if (fields.token.empty() || fields.kind != "invoke" || fields.id == 0) return std::nullopt;
    return RefusedCall{std::move(fields.token), fields.id, std::move(fields.command),
                       "the call's message is not valid JSON"};
}

}  // namespace

// The script returns at once in a frame, when the global already exists, or when the named message
// handler is absent. Otherwise it draws a token from crypto.getRandomValues, sends it with every
// message, and defines the global as a frozen, non-writable, non-configurable object holding
// invoke and listen. utf8Length counts only when needed: with a limit of 1000, a 300-unit text
// counts as 300, since 900 bytes cannot exceed it, and a text of more than 1000 units is over at
// once.
std::string script(const PageNames& names) { return with_names(kScript, names); }

Result<Message> parse_message(std::string_view text) {
    // Compared in bytes, the same measure the script's utf8Length checks before posting.
    if (text.size() > kMaxMessageBytes)
        return err("bridge message of " + std::to_string(text.size()) + " bytes is over the limit");
    // The reader itself does not recurse; what lies deeper than the limit is dropped as it is
    // read, so nothing built here is deeper than the limit either.
    bool too_deep = false;
    // Depth 0 is the message itself, so its arguments may nest kMaxNestingDepth levels.
    const Json::parser_callback_t within_limit = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        // Only openings are checked: scalars add no depth, so they pass at any depth.
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (!opens || depth <= kMaxNestingDepth) return true;
        too_deep = true;
        return false;
    };
    Json message = Json::parse(text.begin(), text.end(), within_limit, false);
    if (message.is_discarded()) {
        // A message the parser cannot take, but that names an invoke with a token and an id,
        // becomes a refused call, so the page gets its answer; anything else is an error with no
        // reply.
        if (auto refused = unreadable_call(text)) return Message{std::move(*refused)};
        return err("bridge message is not a JSON object");
    }
    if (!message.is_object()) return err("bridge message is not a JSON object");
    // Every kind needs a non-empty token; hello and wait need nothing more.
    auto token = message.find("token");
    if (token == message.end() || !token->is_string() || token->get<std::string>().empty())
        return err("bridge message has no token");
    auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string()) return err("bridge message has no kind");

    if (*kind == "hello") return Message{Hello{token->get<std::string>()}};
    if (*kind == "wait") return Message{Wait{token->get<std::string>()}};
    if (*kind != "invoke") return err("bridge message of unknown kind");

    auto id = message.find("id");
    // Only an unsigned, non-zero integer is an id: -1 and 1.0 are other number kinds and are
    // refused, as is 0.
    if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
        return err("bridge call has no valid id");
    auto command = message.find("cmd");
    // An empty name is a name: its call is answered as an unknown command's is.
    if (command == message.end() || !command->is_string()) return err("bridge call has no command");
    // Checked only for calls, once token, id and command are known, so a deep call is refused by
    // its id rather than dropped; hello and wait have returned above, whatever they held.
    if (too_deep) {
        return Message{
            RefusedCall{token->get<std::string>(), id->get<std::uint64_t>(), command->get<std::string>(),
                        "the call's arguments nest deeper than " + std::to_string(kMaxNestingDepth) + " levels"}};
    }
    // args default to an empty object. Absent or null args leave it; any other value, an array
    // included, is kept as sent.
    Call call{token->get<std::string>(), id->get<std::uint64_t>(), command->get<std::string>(), Json::object()};
    auto args = message.find("args");
    if (args != message.end() && !args->is_null()) call.args = std::move(*args);
    return Message{std::move(call)};
}

// The script resolves the call's promise with value when ok is true and rejects it with value
// otherwise, so a failure's value is its error text.
std::string reply_text(const Result<Json>& reply) {
    return js_text(reply.ok() ? Json{{"ok", true}, {"value", reply.value()}} : Json{{"ok", false}, {"value", reply.error()}});
}

// The script's dispatch reads each pair's first element as the event name and the second as the
// payload.
std::string event_text(const std::string& event, const Json& payload) { return js_text(Json::array({event, payload})); }

std::string batch_text(const std::deque<std::shared_ptr<const std::string>>& events) {
    // Reserves room for the brackets and for each event plus a comma, one byte more than needed:
    // two events of 7 bytes reserve 18 for a 17-byte text.
    std::size_t size = 2;
    for (const auto& event : events) size += event->size() + 1;
    std::string text;
    text.reserve(size);
    text += '[';
    for (const auto& event : events) {
        // A comma goes before every event but the first. An empty deque gives "[]", which the
        // script treats as no events before it waits again.
        if (text.size() > 1) text += ',';
        text += *event;
    }
    text += ']';
    return text;
}

}  // namespace fw::gtk::bridge

#pragma once
// The page side of commands and events: the script every top-frame document gets at
// document start, the messages it posts, and the scripts that answer it.
//
// Page contract (window.<page global>, read-only; the names are the application's PageNames):
//   invoke(cmd, args = {}) -> Promise      resolves with the reply, rejects with its error text
//   listen(event, handler) -> Promise<unlisten()>   handler({event, payload}) for each delivery
// Messages posted to the application's script message handler, as JSON text:
//   {"token": T, "kind": "hello"}                                   once, at document start
//   {"token": T, "kind": "invoke", "id": N, "cmd": C, "args": A}    one per call
// T is drawn per document by the bridge and never leaves it, so a message from any other
// frame (which can reach the handler but not the bridge) is told apart and refused.
// A message longer than kMaxMessageBytes is refused unread (the bridge refuses to post one);
// a call whose arguments nest deeper than kMaxNestingDepth is read no further than its fields.
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/backend.hpp"
#include "framework/json.hpp"
#include "framework/input_limits.hpp"
#include "framework/result.hpp"

namespace fw::gtk::bridge {

inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
inline constexpr int kMaxNestingDepth = kMaxJsonNestingDepth;

// The document-start script that sets up window.<page_global> and posts to the
// <message_handler> script message handler.
std::string script(const PageNames& names);

struct Hello {
    std::string token;
};
struct Call {
    std::string token;
    std::uint64_t id = 0;
    std::string command;
    Json args = Json::object();
};
// A call read no further than its fields: its arguments broke a limit.
struct RefusedCall {
    std::string token;
    std::uint64_t id = 0;
    std::string command;
    std::string reason;
};
using Message = std::variant<Hello, Call, RefusedCall>;

// One message as posted by the bridge; an error text for anything else. Never recurses
// through the text's nesting.
Result<Message> parse_message(std::string_view text);

// A call into the page's bridge: a function body that is the same for every call of its kind,
// and the named arguments it reads, each an ASCII JSON text (WebKit hands texts over as they are). WebKit keeps something of every
// script text it evaluates for as long as the page lives, a kilobyte or so each; a constant body
// with arguments costs nothing per call, so events many times a second do not add up.
struct PageCall {
    std::string body;
    std::vector<std::pair<std::string, std::string>> arguments;
};

// Settles the page's pending call `id` with the reply, through window.<page_global>.
PageCall reply_call(const std::string& page_global, std::uint64_t id, const Result<Json>& reply);
// Hands an event to every listener of the page, through window.<page_global>.
PageCall dispatch_call(const std::string& page_global, const std::string& event, const Json& payload);

}  // namespace fw::gtk::bridge

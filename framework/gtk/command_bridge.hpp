#pragma once
// The page side of commands and events: the script every top-frame document gets at
// document start, the messages it posts, and the texts that answer them.
//
// Page contract (window.<page global>, read-only; the names are the application's PageNames):
//   invoke(cmd, args = {}) -> Promise      resolves with the reply, rejects with its error text
//   listen(event, handler) -> Promise<unlisten()>   handler({event, payload}) for each delivery
// Messages posted to the application's script message handler (one with replies), as JSON text:
//   {"token": T, "kind": "hello"}                                   once, at document start
//   {"token": T, "kind": "invoke", "id": N, "cmd": C, "args": A}    one per call; its reply is
//                                                                   reply_text
//   {"token": T, "kind": "wait"}                                    the request for events, one
//                                                                   kept waiting; its reply is
//                                                                   batch_text
// No script is evaluated to answer a page: replies and events settle promises the page holds,
// so what the native side sends many times a second leaves nothing behind in the page.
// T is drawn per document by the bridge and never leaves it, so a message from any other
// frame (which can reach the handler but not the bridge) is told apart and refused.
// A message longer than kMaxMessageBytes is refused unread (the bridge refuses to post one);
// a call whose arguments nest deeper than kMaxNestingDepth is read no further than its fields.
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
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
// The bridge asks for the events that come next.
struct Wait {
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
using Message = std::variant<Hello, Wait, Call, RefusedCall>;

// One message as posted by the bridge; an error text for anything else. Never recurses
// through the text's nesting.
Result<Message> parse_message(std::string_view text);

// The texts the bridge reads, ASCII JSON (WebKit hands texts over as they are; broken UTF-8
// is replaced, never thrown): a call's reply {"ok": bool, "value": V}, where a failure's value
// is its error text; one event [event, payload]; and a batch of events, [e1, e2, ...].
std::string reply_text(const Result<Json>& reply);
std::string event_text(const std::string& event, const Json& payload);
std::string batch_text(const std::deque<std::shared_ptr<const std::string>>& events);

}  // namespace fw::gtk::bridge

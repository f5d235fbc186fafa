// The parts of the gtk backend's bridge that need no display: messages, document sessions,
// page addresses and the texts that answer the page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../framework/gtk/command_bridge.hpp"
#include "../../framework/gtk/document_session.hpp"
#include "../../framework/gtk/page_address.hpp"

namespace fw::gtk {
namespace {

// The names the pages and addresses of these tests are written with.
const PageNames kPages{"tavrin", "__TAVRIN__", "tavrin"};

// Rows refused as calls are written "refused:<token>:<id>:<cmd>", as describe produces them.
struct MessageCase {
    const char* text;
    const char* expected;  // "hello:<token>", "wait:<token>", "call:<token>:<id>:<cmd>:<args>", or "error"
};

// Flattens a parse result into one comparable string: any error becomes "error", and each Message
// alternative gets its own prefix. Call is read last with std::get, so any other alternative makes
// the test throw instead of passing. Args are printed with dump(), so the expected texts are
// compact JSON.
std::string describe(const Result<bridge::Message>& parsed) {
    if (!parsed) return "error";
    if (const auto* hello = std::get_if<bridge::Hello>(&parsed.value())) return "hello:" + hello->token;
    if (const auto* wait = std::get_if<bridge::Wait>(&parsed.value())) return "wait:" + wait->token;
    if (const auto* refused = std::get_if<bridge::RefusedCall>(&parsed.value()))
        return "refused:" + refused->token + ":" + std::to_string(refused->id) + ":" + refused->command;
    const auto& call = std::get<bridge::Call>(parsed.value());
    return "call:" + call.token + ":" + std::to_string(call.id) + ":" + call.command + ":" + call.args.dump();
}

// A run of empty arrays nested depth deep; nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(GtkBridgeMessage, SizeAndNestingAreLimitedBeforeAnythingIsBuilt) {
    const auto call_with = [](const std::string& args) {
        return R"({"token":"t1","kind":"invoke","id":2,"cmd":"deep","args":)" + args + "}";
    };
    // The arguments sit one level below the message.
    const std::string deepest =
        std::string(bridge::kMaxNestingDepth, '[') + "1" + std::string(bridge::kMaxNestingDepth, ']');
    // Arguments exactly kMaxNestingDepth brackets deep are accepted and echoed whole. One level
    // more comes back as a RefusedCall. That still carries the token, id and command, so the call
    // can be answered.
    EXPECT_EQ(describe(bridge::parse_message(call_with(deepest))), "call:t1:2:deep:" + deepest);
    EXPECT_EQ(describe(bridge::parse_message(call_with(nested(bridge::kMaxNestingDepth + 1)))), "refused:t1:2:deep");
    // Far deeper than any stack would take recursively.
    EXPECT_EQ(describe(bridge::parse_message(call_with(nested(500'000)))), "refused:t1:2:deep");
    // Arrays inside an object are refused the same way. The reason names the limit as 64 levels.
    auto refused = bridge::parse_message(call_with(R"({"a":)" + nested(100) + "}"));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(std::get<bridge::RefusedCall>(refused.value()).reason, "the call's arguments nest deeper than 64 levels");

    // The argument string alone is kMaxMessageBytes long, so the whole message is over the limit.
    // Past the size limit the result is an error, not a RefusedCall, and the error gives the full
    // byte count.
    std::string large = call_with("\"" + std::string(bridge::kMaxMessageBytes, 'x') + "\"");
    auto too_large = bridge::parse_message(large);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "bridge message of " + std::to_string(large.size()) + " bytes is over the limit");
    // A raw 0xFF byte inside a JSON string is not UTF-8. A hello carries no call to answer, so
    // this is a plain error.
    EXPECT_EQ(describe(bridge::parse_message(std::string(R"({"token":"t1","kind":"hello","x":")") + "\xff\"}")),
              "error")
        << "ill-formed UTF-8";
}

// A message must be an object with a non-empty string token and a kind of hello, wait or invoke.
// An invoke needs a positive whole-number id, so 0, -1, 1.5 and "1" are refused. A missing or null
// args becomes {}, an array args is kept, and an empty cmd is accepted.
TEST(GtkBridgeMessage, ParsesWhatTheBridgePostsAndRefusesTheRest) {
    const MessageCase cases[] = {
        {R"({"token":"t1","kind":"hello"})", "hello:t1"},
        {R"({"token":"t1","kind":"wait"})", "wait:t1"},
        {R"({"kind":"wait"})", "error"},
        {R"({"token":"t1","kind":"invoke","id":3,"cmd":"ping","args":{"value":2}})", R"(call:t1:3:ping:{"value":2})"},
        {R"({"token":"t1","kind":"invoke","id":4,"cmd":"ping"})", "call:t1:4:ping:{}"},
        {R"({"token":"t1","kind":"invoke","id":5,"cmd":"ping","args":null})", "call:t1:5:ping:{}"},
        {R"({"token":"t1","kind":"invoke","id":6,"cmd":"ping","args":[1,2]})", "call:t1:6:ping:[1,2]"},
        {R"({"kind":"hello"})", "error"},
        {R"({"token":"","kind":"hello"})", "error"},
        {R"({"token":7,"kind":"hello"})", "error"},
        {R"({"token":"t1","kind":"emit"})", "error"},
        {R"({"token":"t1","kind":"invoke","id":0,"cmd":"ping"})", "error"},
        {R"({"token":"t1","kind":"invoke","id":-1,"cmd":"ping"})", "error"},
        {R"({"token":"t1","kind":"invoke","id":1.5,"cmd":"ping"})", "error"},
        {R"({"token":"t1","kind":"invoke","id":"1","cmd":"ping"})", "error"},
        {R"({"token":"t1","kind":"invoke","id":1,"cmd":""})", "call:t1:1::{}"},
        {R"({"token":"t1","kind":"invoke","id":1})", "error"},
        {R"([{"token":"t1","kind":"hello"}])", "error"},
        // A call the parser cannot take whole (a lone surrogate, a cut text) is still answered.
        {R"({"token":"t1","kind":"invoke","id":7,"cmd":"ping","args":{"text":"a\ud800b"}})", "refused:t1:7:ping"},
        {R"({"token":"t1","kind":"invoke","id":8,"cmd":"pi\udc00ng","args":{}})", "refused:t1:8:"},
        {R"({"token":"t1","kind":"invoke","id":9,"cmd":"ping","args":{"a":)", "refused:t1:9:ping"},
        {R"({"token":"t1","kind":"invoke","id":3,"args":{"id":4,"token":"t2","cmd":"x"},"cmd":"\ud800"})",
         "refused:t1:3:"},
        {R"({"token":"t1","kind":"invoke","cmd":"ping","args":"\ud800"})", "error"},
        {R"({"token":"t1","kind":"hello","x":"\ud800"})", "error"},
        {R"({"kind":"invoke","id":2,"cmd":"ping","args":"\ud800"})", "error"},
        {R"([{"token":"t1","kind":"invoke","id":2,"cmd":"ping","args":"\ud800"}])", "error"},
        {"not json", "error"},
        {"", "error"},
    };
    // In the refused rows, a lone surrogate or a cut-off text still gives a RefusedCall when the
    // outer token and id can be read. The id and token inside args (4, "t2") are ignored in favour
    // of the outer ones. A bad cmd comes back empty. With no id, no token, or an array at the top,
    // the same faults are plain errors.
    for (const auto& c : cases) EXPECT_EQ(describe(bridge::parse_message(c.text)), c.expected) << c.text;

    // A lone high surrogate gets the not-valid-JSON reason, unlike the nesting reason above.
    auto unreadable = bridge::parse_message(R"({"token":"t1","kind":"invoke","id":7,"cmd":"ping","args":"\udbff"})");
    ASSERT_TRUE(unreadable.ok());
    EXPECT_EQ(std::get<bridge::RefusedCall>(unreadable.value()).reason, "the call's message is not valid JSON");
}

TEST(GtkBridgeTexts, RepliesEventsAndBatchesAreAsciiJson) {
    // A success wraps the value as {"ok":true,"value":...}. A failure sends its message as a
    // string value with ok false.
    EXPECT_EQ(bridge::reply_text(Result<Json>(Json{{"value", 4}})), R"({"ok":true,"value":{"value":4}})");
    EXPECT_EQ(bridge::reply_text(Result<Json>(Json(nullptr))), R"({"ok":true,"value":null})");
    // The input holds a real U+2028 character; the expected text holds the six ASCII characters of
    // its escape. The output therefore stays ASCII, and "</script>" passes unchanged.
    EXPECT_EQ(bridge::reply_text(Result<Json>(err("bad \"args\"\u2028</script>"))),
              R"({"ok":false,"value":"bad \"args\"\u2028</script>"})");

    // An event is a two-element array of name and payload, with the quote in the name escaped.
    EXPECT_EQ(bridge::event_text("a\"b", Json{{"n", 1}}), R"(["a\"b",{"n":1}])");
    // Text that is not UTF-8 is replaced rather than aborting the delivery.
    EXPECT_EQ(bridge::event_text("e\xfe", Json(std::string("\xff"))), R"(["e\ufffd","\ufffd"])");

    // Events are kept as shared, already-rendered texts. batch_text only joins them inside one
    // array, and an empty queue gives "[]".
    std::deque<std::shared_ptr<const std::string>> events;
    EXPECT_EQ(bridge::batch_text(events), "[]");
    events.push_back(std::make_shared<const std::string>(bridge::event_text("one", 1)));
    events.push_back(std::make_shared<const std::string>(bridge::event_text("two", Json::array({2}))));
    EXPECT_EQ(bridge::batch_text(events), R"([["one",1],["two",[2]]])");
    // Parsing the batch checks that the joined text is valid JSON, not only the same text.
    EXPECT_EQ(Json::parse(bridge::batch_text(events)), Json::parse(R"([["one",1],["two",[2]]])"));
}

// The three PageNames fields are the scheme, the window property that holds the bridge, and the
// handler name of the message channel. The script must take each from the given names and keep
// none of kPages'.
TEST(GtkBridgeScripts, EveryNameComesFromThePageNamesGiven) {
    const PageNames other{"fwtest", "__FWTEST__", "fwtestChannel"};
    const std::string text = bridge::script(other);
    EXPECT_NE(text.find(R"(Object.prototype.hasOwnProperty.call(window, "__FWTEST__"))"), std::string::npos);
    EXPECT_NE(text.find("var channel = handlers && handlers.fwtestChannel;"), std::string::npos);
    EXPECT_NE(text.find(R"(Object.defineProperty(window, "__FWTEST__", {)"), std::string::npos);
    EXPECT_EQ(text.find("__TAVRIN__"), std::string::npos);
    // Per the failure message, an '@' anywhere in the script marks a name left unfilled, so the
    // finished script may contain none.
    EXPECT_EQ(text.find('@'), std::string::npos) << "a name left unfilled";

    // Both address helpers use only the scheme they are passed, so an address of another scheme
    // gives nullopt.
    EXPECT_EQ(app_url(other.scheme, "index.html"), "fwtest://localhost/index.html");
    EXPECT_EQ(asset_path(other.scheme, "fwtest://localhost/app.js"), std::optional<std::string>("app.js"));
    EXPECT_EQ(asset_path(other.scheme, "tavrin://localhost/app.js"), std::nullopt);
}

// A session binds calls to one token per committed document: there is no hello before a commit,
// only the first hello after it counts, and a new commit drops the token.
TEST(GtkDocumentSession, OnlyTheFirstHelloOfACommittedDocumentBindsItsCalls) {
    DocumentSession session;
    EXPECT_FALSE(session.hello("early")) << "no document committed yet";
    EXPECT_FALSE(session.accepts("early"));

    session.committed("tavrin://localhost/index.html");
    EXPECT_EQ(session.origin(), "tavrin://localhost");
    EXPECT_FALSE(session.accepts("bridge")) << "calls before the hello";
    EXPECT_TRUE(session.hello("bridge"));
    // The first token stays; a later hello neither replaces it nor adds a second accepted token.
    EXPECT_FALSE(session.hello("intruder")) << "a second hello must not replace the bridge's token";
    EXPECT_TRUE(session.accepts("bridge"));
    EXPECT_FALSE(session.accepts("intruder"));
    // Kept to show that the next commit moves the generation to a new value.
    const auto first = session.generation();

    // The origin is lowercased and keeps the non-default port 8443. The new document starts with
    // no token, so a fresh hello is accepted.
    session.committed("https://App.Example.com:8443/next");
    EXPECT_EQ(session.origin(), "https://app.example.com:8443");
    EXPECT_NE(session.generation(), first);
    EXPECT_FALSE(session.accepts("bridge")) << "the old document's token ends with it";
    EXPECT_TRUE(session.hello("next"));
    EXPECT_TRUE(session.accepts("next"));
}

// The same origin rules as fw::url::origin. data:, blob: (even around an https address) and
// unparsable text all give "null".
TEST(GtkPageAddress, OriginsAreSchemeHostAndNonDefaultPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"tavrin://localhost/index.html", "tavrin://localhost"},
        {"TAVRIN://LocalHost/a/b?c#d", "tavrin://localhost"},
        {"https://app.example.com/path", "https://app.example.com"},
        {"https://app.example.com:443/path", "https://app.example.com"},
        {"https://app.example.com:8443/", "https://app.example.com:8443"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"http://[::1]:3000/", "http://[::1]:3000"},
        {"https://user:pw@example.com/", "https://example.com"},
        {"about:blank", "null"},
        {"data:text/html,<p>hi</p>", "null"},
        {"blob:https://example.com/1234", "null"},
        {"", "null"},
        {"not a url", "null"},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

TEST(GtkPageAddress, AppAddressesNameAssetPaths) {
    EXPECT_EQ(app_url(kPages.scheme, "index.html"), "tavrin://localhost/index.html");
    // One leading slash on the path is dropped, so both forms give the same address.
    EXPECT_EQ(app_url(kPages.scheme, "/pill.html"), "tavrin://localhost/pill.html");

    // The query and fragment are cut off, and an empty or root path maps to "index.html". A
    // percent escape stays encoded. Another host, any written port, another scheme, or no address
    // at all gives nullopt.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"tavrin://localhost/index.html", "index.html"},
        {"tavrin://localhost/assets/app.js?v=1#top", "assets/app.js"},
        {"tavrin://localhost/", "index.html"},
        {"tavrin://localhost", "index.html"},
        {"tavrin://localhost/my%20page.html", "my%20page.html"},
        {"tavrin://elsewhere/index.html", std::nullopt},
        {"tavrin://localhost:8080/index.html", std::nullopt},
        {"https://localhost/index.html", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(asset_path(kPages.scheme, url), path) << url;
}

}  // namespace
}  // namespace fw::gtk

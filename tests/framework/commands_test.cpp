/*
 * Checks the command layer of the framework. A Resolver carries one reply shared by all its
 * copies: the first resolve, reject or reply wins, and when the last copy dies without a reply, an
 * error is sent. The argument extractors are run from one table of cases, each giving the expected
 * value or the exact error text, with the type named as integer, floating point, boolean, string,
 * sequence or map. The texts for unknown and refused commands, and the general argument error
 * form, are checked on their own.
 */
#include "framework/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fw::Json;

// Records every reply a resolver sends.
struct Replies {
    // Guards received, since the sink is called from whichever thread replies or drops the last
    // copy.
    std::mutex mutex;
    std::vector<fw::Result<Json>> received;

    // The sink keeps `this`, so each test declares its Replies before any Resolver, and it
    // outlives them.
    fw::Resolver::ReplyFn sink() {
        return [this](fw::Result<Json> result) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(result));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

// Sixteen threads race on copies of one resolver. Even ones resolve with their number and odd ones
// reject, and exactly one may win.
TEST(Resolver, OnlyTheFirstOfManyThreadsReplies) {
    Replies replies;
    std::atomic<int> winner{-1};
    std::atomic<int> sent{0};
    {
        fw::Resolver resolver(replies.sink());
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i) {
            // Each thread holds its own copy. Only one reply across all of them shows that the
            // copies share one reply state.
            threads.emplace_back([&, i, copy = resolver] {
                while (!go.load()) std::this_thread::yield();
                bool won = (i % 2 == 0) ? copy.resolve(i) : copy.reject("error " + std::to_string(i));
                if (won) {
                    ++sent;
                    winner = i;
                }
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(resolver.replied());
        // Once a reply has gone out, a later one is refused with false.
        EXPECT_FALSE(resolver.resolve("late"));
    }
    ASSERT_EQ(sent.load(), 1);
    // The last copy died inside the block above after a reply had gone out, so it sent no error of
    // its own.
    ASSERT_EQ(replies.count(), 1u);  // also none from the destructor
    const auto& reply = replies.received.front();
    // The winner's parity tells whether a value or an error has to have arrived.
    if (winner % 2 == 0) {
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.value(), Json(winner.load()));
    } else {
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), "error " + std::to_string(winner.load()));
    }
}

TEST(Resolver, DroppedWithoutReplyAnswersWithAnError) {
    Replies replies;
    {
        fw::Invoke call;
        call.command = "start_recording";
        call.resolver = fw::Resolver(replies.sink());
        // The last copy dies on another thread, as when a task ends without answering.
        std::thread([moved = std::move(call)] { EXPECT_FALSE(moved.resolver.replied()); }).join();
        // The error is already there after the join, before the enclosing block ends.
        EXPECT_EQ(replies.count(), 1u);
    }
    ASSERT_EQ(replies.count(), 1u);
    ASSERT_FALSE(replies.received.front().ok());
    EXPECT_EQ(replies.received.front().error(), "command dropped its reply");
}

TEST(Resolver, ReplyValueAndEmptyResolver) {
    Replies replies;
    {
        fw::Resolver resolver(replies.sink());
        EXPECT_FALSE(resolver.replied());
        // reply takes a whole JSON value and counts as the one reply, so the later reject is
        // refused.
        EXPECT_TRUE(resolver.reply(Json{{"state", "Idle"}}));
        EXPECT_FALSE(resolver.reject("too late"));
    }
    ASSERT_EQ(replies.count(), 1u);
    ASSERT_TRUE(replies.received.front().ok());
    EXPECT_EQ(replies.received.front().value(), (Json{{"state", "Idle"}}));

    // A default resolver has no sink, so it can never reply and never reports a reply.
    fw::Resolver nobody;
    EXPECT_FALSE(nobody.resolve(1));
    EXPECT_FALSE(nobody.replied());
}

TEST(CommandTexts, NotFoundAndNotAllowed) {
    // The command name is kept as given, case included.
    EXPECT_EQ(fw::command_not_found_text("Get_settings"), "Command Get_settings not found");
    EXPECT_EQ(fw::command_not_allowed_text("start_recording"), "Command start_recording not allowed by ACL");
}

enum class Extract { RequiredString, OptionalString, OptionalBool, RequiredValue };

struct ArgCase {
    std::string label;
    Extract extract;
    Json args;
    std::string key;
    // On success: the extracted value as JSON (null for none). On failure: the error text.
    bool ok;
    Json value;
    std::string error;
};
// Lets gtest print a case by its label.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.label; }

// Brings the four extractors to one Result<Json>. An optional that is absent becomes JSON null, so
// missing and null keys both expect nullptr.
fw::Result<Json> run(const ArgCase& c, const fw::Invoke& call) {
    auto optional_json = [](const auto& result) -> fw::Result<Json> {
        if (!result.ok()) return fw::err(result.error());
        return result.value() ? Json(*result.value()) : Json();
    };
    switch (c.extract) {
        case Extract::RequiredString: {
            auto result = fw::args::required_string(call, c.key);
            if (!result.ok()) return fw::err(result.error());
            return Json(result.value());
        }
        case Extract::OptionalString: return optional_json(fw::args::optional_string(call, c.key));
        case Extract::OptionalBool: return optional_json(fw::args::optional_bool(call, c.key));
        case Extract::RequiredValue: return fw::args::required_value(call, c.key);
    }
    // Reached only by an Extract value outside the four cases.
    return fw::err("unreachable");
}

class ArgumentTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentTest, ExtractsOrExplains) {
    const auto& c = GetParam();
    fw::Invoke call;
    // The command is always insert_text, so every expected error text names it.
    call.command = "insert_text";
    call.args = c.args;
    auto result = run(c, call);
    // On a mismatch the message shows the value or the error that did come back.
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value().dump() : result.error());
    if (c.ok) {
        EXPECT_EQ(result.value(), c.value);
    } else {
        EXPECT_EQ(result.error(), c.error);
    }
}

// The one text for a missing key, a key spelled with different case, args that are not an object
// and null args.
const std::string kMissingText =
    "invalid args `text` for command `insert_text`: command insert_text missing required key text";
std::string invalid(const std::string& key, const std::string& reason) {
    return "invalid args `" + key + "` for command `insert_text`: " + reason;
}

// Required strings accept the empty string. A wrong type is named with its value for scalars, as
// in integer `-7`, floating point `1.5` or string "x", and without a value for sequence and map.
// Optional keys that are missing or null give none. Args that are not an object give none for an
// optional key, where a required key reports it missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentTest,
    ::testing::Values(
        ArgCase{"RequiredPresent", Extract::RequiredString, {{"text", "hello"}}, "text", true, "hello", ""},
        ArgCase{"RequiredEmptyText", Extract::RequiredString, {{"text", ""}}, "text", true, "", ""},
        ArgCase{"RequiredMissing", Extract::RequiredString, Json::object(), "text", false, nullptr, kMissingText},
        ArgCase{"KeyIsExact", Extract::RequiredString, {{"Text", "x"}}, "text", false, nullptr, kMissingText},
        ArgCase{"ArgsNotObject", Extract::RequiredString, Json::array({"text"}), "text", false, nullptr, kMissingText},
        ArgCase{"ArgsNull", Extract::RequiredString, nullptr, "text", false, nullptr, kMissingText},
        ArgCase{"RequiredNull",
                Extract::RequiredString,
                {{"text", nullptr}},
                "text",
                false,
                nullptr,
                invalid("text", "invalid type: null, expected a string")},
        ArgCase{"RequiredInteger",
                Extract::RequiredString,
                {{"text", 5}},
                "text",
                false,
                nullptr,
                invalid("text", "invalid type: integer `5`, expected a string")},
        ArgCase{"RequiredNegative",
                Extract::RequiredString,
                {{"text", -7}},
                "text",
                false,
                nullptr,
                invalid("text", "invalid type: integer `-7`, expected a string")},
        ArgCase{"RequiredFloat",
                Extract::RequiredString,
                {{"text", 1.5}},
                "text",
                false,
                nullptr,
                invalid("text", "invalid type: floating point `1.5`, expected a string")},
        ArgCase{"RequiredBool",
                Extract::RequiredString,
                {{"text", true}},
                "text",
                false,
                nullptr,
                invalid("text", "invalid type: boolean `true`, expected a string")},
        ArgCase{"RequiredArray",
                Extract::RequiredString,
                {{"text", Json::array()}},
                "text",
                false,
                nullptr,
                invalid("text", "invalid type: sequence, expected a string")},
        ArgCase{"RequiredObject",
                Extract::RequiredString,
                {{"text", Json::object()}},
                "text",
                false,
                nullptr,
                invalid("text", "invalid type: map, expected a string")},
        ArgCase{"OptionalTextMissing", Extract::OptionalString, Json::object(), "deviceName", true, nullptr, ""},
        ArgCase{
            "OptionalTextNull", Extract::OptionalString, {{"deviceName", nullptr}}, "deviceName", true, nullptr, ""},
        ArgCase{"OptionalTextPresent",
                Extract::OptionalString,
                {{"deviceName", "USB Mic"}},
                "deviceName",
                true,
                "USB Mic",
                ""},
        ArgCase{"OptionalTextWrongType",
                Extract::OptionalString,
                {{"deviceName", false}},
                "deviceName",
                false,
                nullptr,
                invalid("deviceName", "invalid type: boolean `false`, expected a string")},
        ArgCase{"OptionalBoolMissing", Extract::OptionalBool, Json::object(), "fastTimeout", true, nullptr, ""},
        ArgCase{
            "OptionalBoolNull", Extract::OptionalBool, {{"fastTimeout", nullptr}}, "fastTimeout", true, nullptr, ""},
        ArgCase{"OptionalBoolTrue", Extract::OptionalBool, {{"fastTimeout", true}}, "fastTimeout", true, true, ""},
        ArgCase{"OptionalBoolFalse", Extract::OptionalBool, {{"fastTimeout", false}}, "fastTimeout", true, false, ""},
        ArgCase{"OptionalBoolText",
                Extract::OptionalBool,
                {{"fastTimeout", "x"}},
                "fastTimeout",
                false,
                nullptr,
                invalid("fastTimeout", "invalid type: string \"x\", expected a boolean")},
        ArgCase{"OptionalBoolNumber",
                Extract::OptionalBool,
                {{"fastTimeout", 1}},
                "fastTimeout",
                false,
                nullptr,
                invalid("fastTimeout", "invalid type: integer `1`, expected a boolean")},
        ArgCase{"OptionalArgsNotObject", Extract::OptionalBool, "text", "fastTimeout", true, nullptr, ""},
        ArgCase{"RecordPresent",
                Extract::RequiredValue,
                {{"settings", {{"theme", "dark"}}}},
                "settings",
                true,
                {{"theme", "dark"}},
                ""},
        ArgCase{
            "RecordMissing", Extract::RequiredValue, Json::object(), "settings", false, nullptr,
            "invalid args `settings` for command `insert_text`: command insert_text missing required key settings"}),
    [](const auto& test_info) { return test_info.param.label; });

TEST(ArgumentErrorText, HasTheFrameworkForm) {
    // The command shown in the error comes from the call itself, not from the key or the reason.
    fw::Invoke call;
    call.command = "save_settings";
    EXPECT_EQ(fw::args::error_text(call, "settings", "missing field `theme`"),
              "invalid args `settings` for command `save_settings`: missing field `theme`");
}

}  // namespace

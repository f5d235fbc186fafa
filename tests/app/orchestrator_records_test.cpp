// The orchestrator's wire records: the request body byte for byte, the strict reader of one
// stream line, the error texts, and random bytes through the reader and the line splitter.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "services/orchestrator/line_splitter.hpp"
#include "services/orchestrator/records.hpp"
#include "support/case_name.hpp"

namespace tavrin {
namespace {

using services::orchestrator::LineSplitter;
using services::orchestrator::orchestrator_error;
using services::orchestrator::OrchestratorErrc;
using services::orchestrator::OrchestratorRequest;
using services::orchestrator::read_sse_event;
using services::orchestrator::SseEvent;
using test_support::CaseName;
using test_support::PrintTo;

// The request serializes compactly with its keys in one fixed order and with the quotes inside
// query and task escaped as \". The business id key sits between task and userId, and it is left
// out entirely while business_id holds nullopt.
TEST(OrchestratorRequestBody, CompactKeysInWireOrderWithAndWithoutBusinessId) {
    // The arguments are query, task, business id, user id, business domain, access token and the
    // isProperClient flag. Assigning business_id further down changes exactly the third one.
    OrchestratorRequest request{"add \"milk\"",     "add \"milk\"", std::nullopt, "user-1",
                                "acme.tavrin.test", "tok",          true};
    EXPECT_EQ(request.to_json(),
              R"({"query":"add \"milk\"","task":"add \"milk\"","userId":"user-1","businessDomain":"acme.tavrin.test",)"
              R"("accessToken":"tok","isProperClient":true})");

    request.business_id = "biz-9";
    EXPECT_EQ(request.to_json(),
              R"({"query":"add \"milk\"","task":"add \"milk\"","businessId":"biz-9","userId":"user-1",)"
              R"("businessDomain":"acme.tavrin.test","accessToken":"tok","isProperClient":true})");

    // A stored empty business id is sent, never dropped or written as null.
    request.business_id = "";
    // This only checks that the key is present with an empty string and a following comma. It does
    // not compare the whole body.
    EXPECT_NE(request.to_json().find(R"("businessId":"",)"), std::string::npos);
}

// Each kind maps to its own prefix, and the message follows it verbatim. An empty message still
// keeps the space after the colon, as in "Auth error: ".
TEST(OrchestratorErrorText, EachKindHasItsPrefix) {
    using Kind = OrchestratorErrc;
    const std::vector<std::tuple<Kind, std::string, std::string>> cases = {
        {Kind::Network, "x", "Network error: x"},
        {Kind::Auth, "", "Auth error: "},
        {Kind::ActionFailed, "Action cancelled", "Action failed: Action cancelled"},
        {Kind::Configuration, "Business domain not available", "Configuration error: Business domain not available"},
    };
    for (const auto& [kind, message, text] : cases) {
        const fw::Error error = orchestrator_error(kind, message);
        // The error's code is compared directly against the OrchestratorErrc kind it was built
        // from.
        EXPECT_EQ(error.code, kind);
        EXPECT_EQ(error.message, text);
    }
}

struct ReaderCase {
    const char* name;
    std::string data;
    // None: the line is rejected.
    std::optional<SseEvent> expected;
};

// The helpers build expected events by setting only the fields a case reads. Every other field
// keeps its default.
SseEvent with_type(std::optional<std::string> type) {
    SseEvent event;
    event.type = std::move(type);
    return event;
}

SseEvent delta_event(std::string delta) {
    SseEvent event = with_type("response.output_text.delta");
    event.delta = std::move(delta);
    return event;
}

// Only step_n is set, and is_step keeps its default.
SseEvent step_event(std::uint32_t n) {
    SseEvent event;
    event.step_n = n;
    return event;
}

// There are three content elements: the first has text "A" and the other two have none. This one
// expectation covers both an explicit "text":null and an element with no text key.
SseEvent item_with_three_contents() {
    SseEvent event;
    event.item.emplace();
    event.item->status = "completed";
    event.item->content = std::vector<services::orchestrator::SseContent>{{"A"}, {std::nullopt}, {std::nullopt}};
    return event;
}

// The expected result for a line that mixes both forms. response is read from the array form
// ["failed",{"message":"quota"}], and call is read from an object that has no status.
SseEvent nested_failure() {
    SseEvent event = with_type("response.failed");
    event.response.emplace();
    event.response->status = "failed";
    event.response->error = services::orchestrator::SseError{"quota"};
    event.call = services::orchestrator::McpCall{"createTask", std::nullopt};
    return event;
}

// Compares every field the cases use, descending into the optional nested records. Two absent
// records match. A present record matches only a present one with equal fields, and item contents
// are compared as their list of texts.
bool same(const SseEvent& a, const SseEvent& b) {
    auto contents = [](const SseEvent& e) {
        std::vector<std::optional<std::string>> texts;
        if (e.item && e.item->content) {
            for (const auto& content : *e.item->content) texts.push_back(content.text);
        }
        return texts;
    };
    const bool call_same = a.call.has_value() == b.call.has_value() &&
                           (!a.call || (a.call->name == b.call->name && a.call->status == b.call->status));
    const bool response_same =
        a.response.has_value() == b.response.has_value() &&
        (!a.response ||
         (a.response->status == b.response->status && a.response->error.has_value() == b.response->error.has_value() &&
          (!a.response->error || a.response->error->message == b.response->error->message)));
    const bool part_same = a.part.has_value() == b.part.has_value() && (!a.part || a.part->text == b.part->text);
    const bool item_same =
        a.item.has_value() == b.item.has_value() &&
        (!a.item || (a.item->status == b.item->status && a.item->content.has_value() == b.item->content.has_value() &&
                     contents(a) == contents(b)));
    return a.type == b.type && a.delta == b.delta && a.is_step == b.is_step && a.step_n == b.step_n &&
           a.is_step_done == b.is_step_done && call_same && response_same && part_same && item_same;
}

// Builds depth nested empty arrays; for example, nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class SseEventReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SseEventReader, ReadsOrRejectsTheWholeLine) {
    const auto& param = GetParam();
    const auto read = read_sse_event(param.data);
    // The presence check uses ASSERT, so a mismatch stops the test before *param.expected is
    // dereferenced.
    ASSERT_EQ(read.has_value(), param.expected.has_value()) << param.data;
    if (read) {
        EXPECT_TRUE(same(*read, *param.expected)) << param.data;
    }
}

// The cases pin the exact edges. The array form needs exactly nine elements, so eight or ten
// reject. step_n accepts 4294967295 but rejects 4294967296, -1, 1.5 and 1e2. Counting the outer
// object, nested(127) reaches depth 128 and is read, while nested(128) reaches 129 and is
// rejected.
INSTANTIATE_TEST_SUITE_P(
    Lines, SseEventReader,
    ::testing::Values(
        ReaderCase{"UnknownKeysSkippedWithTheirValues",
                   R"({"type":"response.output_text.delta","delta":"Hi","status":7,"content":[1,2]})",
                   delta_event("Hi")},
        ReaderCase{"RepeatedKeyRejects", R"({"type":"response.created","type":"response.completed"})", std::nullopt},
        ReaderCase{"RepeatedUnknownKeyRejects", R"({"x":1,"x":2})", std::nullopt},
        ReaderCase{"RepeatedKeyInsideARecordRejects", R"({"call":{"name":"a","name":"b"}})", std::nullopt},
        ReaderCase{"NullIsAbsent", R"({"type":null})", with_type(std::nullopt)},
        ReaderCase{"EmptyObject", "{}", with_type(std::nullopt)},
        ReaderCase{"WhiteSpaceAround", " \t{\"type\":\"a\"}\r\n ", with_type("a")},
        ReaderCase{"LargestStep", R"({"step_n":4294967295})", step_event(4294967295u)},
        ReaderCase{"StepTooLarge", R"({"step_n":4294967296})", std::nullopt},
        ReaderCase{"NegativeStep", R"({"step_n":-1})", std::nullopt},
        ReaderCase{"FractionalStep", R"({"step_n":1.5})", std::nullopt},
        ReaderCase{"ExponentStep", R"({"step_n":1e2})", std::nullopt},
        ReaderCase{"StringForABoolean", R"({"is_step":"true"})", std::nullopt},
        ReaderCase{"NumberForAText", R"({"type":5})", std::nullopt},
        ReaderCase{"ArrayFormWithEveryField",
                   R"(["response.output_text.delta",null,"Hi",null,null,null,null,null,null])", delta_event("Hi")},
        ReaderCase{"ArrayFormOneShort", R"(["response.output_text.delta",null,"Hi",null,null,null,null,null])",
                   std::nullopt},
        ReaderCase{"ArrayFormOneLong", R"(["response.output_text.delta",null,"Hi",null,null,null,null,null,null,null])",
                   std::nullopt},
        ReaderCase{"ContentElementsWithoutText",
                   R"({"item":{"status":"completed","content":[{"text":"A"},{"text":null},{}]}})",
                   item_with_three_contents()},
        ReaderCase{"ContentMustBeAnArray", R"({"item":{"content":{"text":"A"}}})", std::nullopt},
        ReaderCase{"NullContentElementRejects", R"({"item":{"content":[null]}})", std::nullopt},
        ReaderCase{
            "NestedRecordsInBothForms",
            R"({"type":"response.failed","response":["failed",{"message":"quota"}],"call":{"name":"createTask"}})",
            nested_failure()},
        ReaderCase{"NestedRecordOfWrongType", R"({"call":"createTask"})", std::nullopt},
        ReaderCase{"SecondValueOnTheLine", R"({"type":"response.failed"}{"type":"x"})", std::nullopt},
        ReaderCase{"TrailingText", R"({"type":"a"} x)", std::nullopt},
        ReaderCase{"NotAnObjectOrArray", R"("response.created")", std::nullopt},
        ReaderCase{"NotJson", "hello", std::nullopt}, ReaderCase{"Empty", "", std::nullopt},
        ReaderCase{"IllFormedUtf8InAText", "{\"type\":\"\xC3\"}", std::nullopt},
        ReaderCase{"DeepInsideAnUnknownKeyWithinTheLimit", "{\"x\":" + nested(127) + "}", with_type(std::nullopt)},
        ReaderCase{"NestedPastTheLimit", "{\"x\":" + nested(128) + "}", std::nullopt}),
    CaseName{});

// The lines a splitter hands out for these chunks, with the unfinished rest last.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
    // The 1 << 20 byte limit is far above any line these chunks make, so every feed is expected to
    // succeed.
    LineSplitter splitter(1 << 20);
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) {
        // The callback runs once for each completed line, and the terminating "\n" is not passed
        // to it.
        EXPECT_TRUE(splitter.feed(chunk, [&](std::string_view line) { lines.emplace_back(line); }));
    }
    // The unterminated remainder is appended even when it is empty. A stream that ends in "\n"
    // therefore yields a trailing "".
    lines.emplace_back(splitter.pending());
    return lines;
}

TEST(LineSplitter, LinesAndCharactersSplitAcrossChunksComeOutWhole) {
    // "é" is C3 A9: the first chunk ends inside it.
    EXPECT_EQ(split({"data: caf\xC3", "\xA9\n"}), (std::vector<std::string>{"data: caf\xC3\xA9", ""}));
    // Only "\n" ends a line, so the "\r" stays in the first line. The "\n\n" yields an empty line
    // between "b" and the pending "c".
    EXPECT_EQ(split({"a\r", "\nb\n\nc"}), (std::vector<std::string>{"a\r", "b", "", "c"}));
    // Empty chunks add nothing and do not end a line.
    EXPECT_EQ(split({"", "x", "", "y\n"}), (std::vector<std::string>{"xy", ""}));

    // With a limit of 8, eight unfinished bytes are accepted. The ninth byte, with no newline,
    // makes feed return false.
    LineSplitter limited(8);
    EXPECT_TRUE(limited.feed("12345678", [](std::string_view) {}));
    EXPECT_FALSE(limited.feed("9", [](std::string_view) {}));
}

TEST(StreamFuzz, RandomBytesAndRandomSplitsNeverBreakTheReaderOrTheSplitter) {
    // A fixed seed makes every run replay the same 3000 streams.
    std::mt19937 random(20261215);
    const std::vector<std::string> alphabet = {
        "{",     "}",    "[",        "]",        "\"",           ":",           ",",  "null",  "true", "1",  "-",
        ".",     "e",    "\"type\"", "\"call\"", "\"item\"",     "\"content\"", "\\", "\\u00", "\n",   "\r", " ",
        "data:", "\xC3", "\xA9",     "\xFF",     "\xF0\x9F\x98", "\x80"};
    for (int round = 0; round < 3000; ++round) {
        std::string stream;
        const int tokens = std::uniform_int_distribution<int>(0, 60)(random);
        for (int i = 0; i < tokens; ++i) {
            // About a quarter of the tokens are raw random bytes. The rest are drawn from JSON
            // fragments, escapes, line endings, and partial or ill-formed UTF-8 sequences.
            if (random() % 4 == 0) {
                stream += static_cast<char>(random() % 256);
            } else {
                stream += alphabet[random() % alphabet.size()];
            }
        }
        // Random streams may or may not parse, so only the absence of an exception is required.
        EXPECT_NO_THROW((void)read_sse_event(stream));

        // The lines do not depend on how the stream was cut into chunks.
        std::vector<std::string> whole;
        LineSplitter one(1 << 20);
        ASSERT_TRUE(one.feed(stream, [&](std::string_view line) { whole.emplace_back(line); }));
        std::vector<std::string> pieces;
        LineSplitter many(1 << 20);
        std::size_t at = 0;
        while (at < stream.size()) {
            // Chunk sizes run from 0 to 7, including empty chunks. substr clamps the last chunk at
            // the end of the stream.
            const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 7)(random);
            ASSERT_TRUE(many.feed(std::string_view(stream).substr(at, size), [&](std::string_view line) {
                pieces.emplace_back(line);
                (void)read_sse_event(line);
            }));
            at += size;
        }
        // Feeding the stream in pieces must give the same lines and the same remainder as feeding
        // it in one chunk.
        EXPECT_EQ(pieces, whole);
        EXPECT_EQ(many.pending(), one.pending());
    }
}

}  // namespace
}  // namespace tavrin

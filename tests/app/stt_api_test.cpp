// The speech-to-text client against a loopback fake service: the upload's shape, the choice
// of format, every kind of reply and transport failure, kept connections and task aborts.
#include "services/stt_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/build_config.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "support/fake_stt_server.hpp"
#include "support/log_capture.hpp"

namespace tavrin::services {
namespace {

using namespace std::chrono_literals;
using Kind = SttApiErrc;
using test_support::FakeReply;
using test_support::FakeSttServer;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Each char of the text becomes one byte, in order, with no terminator added.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// An ID3-tagged MP3 of `size` bytes with every byte value in it.
std::vector<std::uint8_t> mp3_of_size(std::size_t size) {
    // Values wrap modulo 256. Since 7 is odd, any 256 consecutive indices give every byte value
    // once. For example, i = 0 gives 3, i = 36 gives 255 and i = 37 gives 262 − 256 = 6.
    std::vector<std::uint8_t> audio(size);
    for (std::size_t i = 0; i < size; ++i) audio[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // The first three bytes are overwritten with the ID3 tag so that format detection picks MP3.
    // `size` must therefore be at least 3.
    audio[0] = 'I';
    audio[1] = 'D';
    audio[2] = '3';
    return audio;
}

// Multipart part contents are compared as strings, so the audio is turned into one byte for byte.
std::string as_string(const std::vector<std::uint8_t>& audio) { return {audio.begin(), audio.end()}; }

// Members are built in declaration order and destroyed in reverse. The proxy bypass and the log
// capture are in place before the fake server starts, and they outlive it.
class SttApiTest : public ::testing::Test {
protected:
    // Keeps only records at `level` whose target is the client's log target, so log lines from the
    // fake server or the runtime are never counted.
    std::vector<std::string> messages_of(fw::log::Level level) const {
        std::vector<std::string> out;
        for (const auto& record : log_.records()) {
            if (record.level == level && record.target == kSttApiLogTarget) out.push_back(record.message);
        }
        return out;
    }

    test_support::LoopbackWithoutProxy no_proxy_;
    test::CapturedLog log_;
    FakeSttServer server_;
};

// Every kind must carry its own code, and its message must be its fixed prefix, a colon and a
// space, then the detail unchanged.
TEST(SttApiErrorText, EachKindHasItsPrefix) {
    const std::vector<std::pair<Kind, std::string>> cases = {
        {Kind::ApiError, "API request failed: boom"},
        {Kind::InvalidAudio, "Invalid audio data: boom"},
        {Kind::Network, "Network error: boom"},
        {Kind::Auth, "Authentication failed: boom"},
        {Kind::RateLimited, "Rate limited: boom"},
        {Kind::Configuration, "Configuration error: boom"},
    };
    for (const auto& [kind, text] : cases) {
        const fw::Error error = stt_api_error(kind, "boom");
        EXPECT_EQ(error.code, kind);
        EXPECT_EQ(error.message, text);
    }
}

// A trailing slash on an injected address is dropped. A negative connect timeout replaces the
// whole settings with the fallback, not just that field: request_timeout was left at its 60s
// default yet comes back as 0ms.
TEST(SttApiClientSetup, BuildTimeAddressStandardSettingsAndFallback) {
    SttApiClient standard;
    EXPECT_EQ(standard.base_url(), config::kSttBaseUrl);
    EXPECT_EQ(standard.settings().connect_timeout, 5s);
    EXPECT_EQ(standard.settings().request_timeout, 60s);
    EXPECT_EQ(standard.settings().tcp_keepalive, 30s);
    EXPECT_EQ(standard.settings().max_idle_per_host, 4u);

    SttApiClient injected("http://127.0.0.1:9/");
    EXPECT_EQ(injected.base_url(), "http://127.0.0.1:9");

    SttClientSettings refused;
    refused.connect_timeout = -1ms;
    SttApiClient fallback("http://127.0.0.1:9", refused);
    EXPECT_EQ(fallback.settings().connect_timeout, 0ms);
    EXPECT_EQ(fallback.settings().request_timeout, 0ms);
}

// An empty `format` means the bytes must be refused before any request is made.
struct FormatCase {
    std::string name;
    std::vector<std::uint8_t> audio;
    std::optional<AudioFormat> format;
};

// The expectations allow three accepted cases: a case-sensitive "ID3" prefix, a "RIFF" prefix, or
// an MP3 frame sync. A frame sync is 0xFF followed by a byte with its top three bits set, and it
// needs at least three bytes. So 0xE0 passes, 0xDF fails, and {0xFF, 0xFB} alone is refused.
TEST_F(SttApiTest, FormatIsChosenByTheFirstBytesAndOnlyKnownFormatsAreSent) {
    const std::vector<FormatCase> cases = {
        {"id3 tag alone", bytes("ID3"), AudioFormat::Mp3},
        {"id3 tag with data", bytes("ID3\x04rest"), AudioFormat::Mp3},
        {"frame sync two bytes", bytes({0xFF, 0xFB}), std::nullopt},
        {"frame sync three bytes", bytes({0xFF, 0xFB, 0x90}), AudioFormat::Mp3},
        {"frame sync lowest", bytes({0xFF, 0xE0, 0x00}), AudioFormat::Mp3},
        {"sync bits incomplete", bytes({0xFF, 0xDF, 0x00}), std::nullopt},
        {"no sync first byte", bytes({0xFE, 0xFB, 0x00}), std::nullopt},
        {"riff cut after three", bytes("RIF"), std::nullopt},
        {"riff", bytes("RIFF"), AudioFormat::Wav},
        {"riff wave header", bytes("RIFF\x24\x00\x00\x00WAVEfmt "), AudioFormat::Wav},
        {"id lower case", bytes("id3"), std::nullopt},
        {"ogg", bytes("OggS\x00\x02"), std::nullopt},
        {"one byte", bytes({0xFF}), std::nullopt},
    };
    SttApiClient client(server_.base_url());
    // Counts accepted cases only, so the server's request count proves that each refused case sent
    // nothing.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_audio_format(c.audio), c.format);
        auto result = client.transcribe(c.audio);
        if (c.format) {
            ASSERT_TRUE(result.ok()) << result.error();
            ++sent;
            ASSERT_EQ(server_.request_count(), sent);
            // `back()` is the request this case just made; its first part carries the upload.
            const auto part = server_.requests().back().parts.at(0);
            EXPECT_EQ(part.file_name, upload_file_name(*c.format));
            EXPECT_EQ(part.content_type, upload_content_type(*c.format));
            EXPECT_EQ(part.content, as_string(c.audio));
        } else {
            ASSERT_FALSE(result.ok());
            // The whole error is compared, code as well as message, so a wrong kind with the right
            // text still fails.
            EXPECT_EQ(result.failure(), stt_api_error(Kind::InvalidAudio, "Invalid audio format: expected MP3 or WAV"));
            EXPECT_EQ(server_.request_count(), sent);
        }
    }
    EXPECT_EQ(std::string(upload_file_name(AudioFormat::Mp3)), "audio.mp3");
    EXPECT_EQ(std::string(upload_content_type(AudioFormat::Mp3)), "audio/mpeg");
    EXPECT_EQ(std::string(upload_file_name(AudioFormat::Wav)), "audio.wav");
    EXPECT_EQ(std::string(upload_content_type(AudioFormat::Wav)), "audio/wav");
}

// Empty input gets its own message, not the unknown-format one. The absence of any Info record
// shows the check runs before the "Sending" line is logged.
TEST_F(SttApiTest, EmptyAudioIsRefusedWithoutARequest) {
    SttApiClient client(server_.base_url());
    auto result = client.transcribe({});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Invalid audio data: Audio data is empty");
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(messages_of(fw::log::Level::Info).empty());
}

TEST_F(SttApiTest, UploadIsOneMultipartPartNamedAudioWithNothingElseAttached) {
    // Large enough that libcurl would otherwise wait for a "100 Continue".
    const auto audio = mp3_of_size(3 * 1024 * 1024 + 5);
    SttApiClient client(server_.base_url());

    auto result = client.transcribe(audio);

    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(server_.request_count(), 1u);
    const auto request = server_.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/transcribe");
    ASSERT_TRUE(request.header("content-type"));
    EXPECT_EQ(request.header("content-type")->rfind("multipart/form-data; boundary=", 0), 0u);
    // No Expect header may be sent, so a large body goes out without waiting for an interim reply.
    EXPECT_FALSE(request.header("expect"));
    EXPECT_FALSE(request.header("authorization"));
    EXPECT_FALSE(request.header("cookie"));
    ASSERT_EQ(request.parts.size(), 1u);
    EXPECT_EQ(request.parts[0].name, "audio");
    EXPECT_EQ(request.parts[0].file_name, "audio.mp3");
    EXPECT_EQ(request.parts[0].content_type, "audio/mpeg");
    EXPECT_EQ(request.parts[0].content, as_string(audio));

    // 3 * 1024 * 1024 + 5 = 3145733 bytes, and 3145733 / 1024 truncates to 3072, hence "3072KB".
    // The second line describes the fake server's default reply; confidence is printed with two
    // decimals.
    EXPECT_EQ(messages_of(fw::log::Level::Info),
              (std::vector<std::string>{"Sending 3072KB audio to STT API at " + server_.base_url(),
                                        "STT API response: 11 chars, format: plain, confidence: 0.90"}));
}

// Each case sets exactly one of `response` and `error`.
struct ReplyCase {
    std::string name;
    FakeReply reply;
    // Success: the transcript; failure: the kind and the exact message.
    std::optional<SttApiResponse> response;
    std::optional<fw::Error> error;
};

// Builds a transcript whose duration, language and raw text are left unset. That is what replies
// with those fields null or absent must decode to.
SttApiResponse transcript(std::string text, std::string format, double confidence) {
    SttApiResponse r;
    r.text = std::move(text);
    r.format_type = std::move(format);
    r.confidence = confidence;
    return r;
}

TEST_F(SttApiTest, RepliesBecomeTranscriptsOrTheirErrorKinds) {
    // The "every field" case expects these three optional fields to be filled from the JSON.
    auto full = transcript("Hello there.", "punctuated", 0.875);
    full.duration_seconds = 2.5;
    full.language = "en";
    full.raw_text = "hello there";

    const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    const std::string no_confidence = R"({"text":"hi","format_type":"plain"})";
    const std::string twice = R"({"text":"a","text":"b","format_type":"plain","confidence":1})";
    const std::string error_at_200 = R"({"error":"slow down","code":"RATE_LIMITED"})";
    const std::string wrong_type = R"({"text":5,"format_type":"plain","confidence":1})";
    const std::string missing_code = R"({"error":"gone"})";
    const std::string code_twice = R"({"error":"x","code":"AUTH_ERROR","code":"RATE_LIMITED"})";

    // Status 201 also counts as success, and unknown or repeated extra keys are ignored. The error
    // codes map as follows: RATE_LIMITED to RateLimited, INVALID_AUDIO and INVALID_INPUT to
    // InvalidAudio, AUTH_ERROR to Auth, CONFIG_ERROR to Configuration. Any other code, including a
    // lower-case one, maps to ApiError carrying only the error text. A body that is not an error
    // object with exactly one code becomes ApiError with "HTTP <status> <phrase>: " followed by
    // the body.
    const std::vector<ReplyCase> cases = {
        {"every field",
         FakeReply::json(200, R"({"text":"Hello there.","format_type":"punctuated","confidence":0.875,)"
                              R"("duration_seconds":2.5,"language":"en","raw_text":"hello there"})"),
         full, std::nullopt},
        {"optional fields null",
         FakeReply::json(200, R"({"text":"ok","format_type":"plain","confidence":0.5,"duration_seconds":null,)"
                              R"("language":null,"raw_text":null})"),
         transcript("ok", "plain", 0.5), std::nullopt},
        {"unknown keys and integer confidence",
         FakeReply::json(201,
                         R"({"extra":1,"extra":2,"text":"ok","format_type":"plain","confidence":1,"meta":{"text":1}})"),
         transcript("ok", "plain", 1.0), std::nullopt},
        {"blank transcript", FakeReply::json(200, R"({"text":"","format_type":"plain","confidence":0})"),
         transcript("", "plain", 0.0), std::nullopt},
        {"rate limited", FakeReply::json(429, R"({"error":"Too many requests","code":"RATE_LIMITED"})"), std::nullopt,
         stt_api_error(Kind::RateLimited, "Too many requests")},
        {"invalid audio", FakeReply::json(400, R"({"error":"not audio","code":"INVALID_AUDIO"})"), std::nullopt,
         stt_api_error(Kind::InvalidAudio, "not audio")},
        {"invalid input", FakeReply::json(422, R"({"error":"too short","code":"INVALID_INPUT"})"), std::nullopt,
         stt_api_error(Kind::InvalidAudio, "too short")},
        {"auth", FakeReply::json(401, R"({"error":"bad key","code":"AUTH_ERROR"})"), std::nullopt,
         stt_api_error(Kind::Auth, "bad key")},
        {"configuration", FakeReply::json(500, R"({"error":"no model","code":"CONFIG_ERROR"})"), std::nullopt,
         stt_api_error(Kind::Configuration, "no model")},
        {"code in lower case", FakeReply::json(401, R"({"error":"bad key","code":"auth_error"})"), std::nullopt,
         stt_api_error(Kind::ApiError, "bad key")},
        {"other code", FakeReply::json(500, R"({"error":"crashed","code":"INTERNAL"})"), std::nullopt,
         stt_api_error(Kind::ApiError, "crashed")},
        {"html page", FakeReply::text(502, html, "text/html"), std::nullopt,
         stt_api_error(Kind::ApiError, "HTTP 502 Bad Gateway: " + html)},
        {"empty body", FakeReply::text(503, "", "text/plain"), std::nullopt,
         stt_api_error(Kind::ApiError, "HTTP 503 Service Unavailable: ")},
        {"error object without code", FakeReply::json(404, missing_code), std::nullopt,
         stt_api_error(Kind::ApiError, "HTTP 404 Not Found: " + missing_code)},
        {"error object with code twice", FakeReply::json(500, code_twice), std::nullopt,
         stt_api_error(Kind::ApiError, "HTTP 500 Internal Server Error: " + code_twice)},
        {"status without phrase", FakeReply::text(599, "odd", "text/plain"), std::nullopt,
         stt_api_error(Kind::ApiError, "HTTP 599 <unknown status code>: odd")},
    };
    // One client serves every case, while the server is given a fresh single reply per case.
    SttApiClient client(server_.base_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.script({c.reply});
        auto result = client.transcribe(bytes("ID3data"));
        if (c.response) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value().text, c.response->text);
            EXPECT_EQ(result.value().format_type, c.response->format_type);
            EXPECT_DOUBLE_EQ(result.value().confidence, c.response->confidence);
            // The optional fields are compared as optionals, so a present value must match and an
            // absent one must stay absent.
            EXPECT_EQ(result.value().duration_seconds, c.response->duration_seconds);
            EXPECT_EQ(result.value().language, c.response->language);
            EXPECT_EQ(result.value().raw_text, c.response->raw_text);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.failure(), *c.error) << result.error();
        }
    }

    // Unreadable success replies: the reader's text, then the body as received.
    const std::vector<std::string> unreadable = {no_confidence, twice, error_at_200, wrong_type, "OK", "[1,2]", ""};
    // Success replies that cannot be read are a missing confidence, a duplicated key, an error
    // object at 200, a wrongly typed field, plain text, an array and an empty body.
    for (const auto& body : unreadable) {
        SCOPED_TRACE(body);
        server_.script({FakeReply::json(200, body)});
        auto result = client.transcribe(bytes("ID3data"));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.code(), Kind::ApiError);
        const auto& message = result.error();
        const std::string prefix = "API request failed: Failed to parse response: ";
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        // The message length must exceed the prefix, the " - " separator and the body together, so
        // the reader's own explanation between them is never empty. With the empty body, the
        // message simply ends in " - ".
        EXPECT_GT(message.size(), prefix.size() + 3 + body.size());
        EXPECT_EQ(message.substr(message.size() - body.size() - 3), " - " + body) << message;
    }
}

TEST_F(SttApiTest, RedirectsAreNotFollowed) {
    SttApiClient client(server_.base_url());
    auto moved = FakeReply::text(301, "moved", "text/plain");
    server_.script({moved});
    auto result = client.transcribe(bytes("ID3data"));
    ASSERT_FALSE(result.ok());
    // A 3xx reply is reported like any other non-success status.
    EXPECT_EQ(result.failure(), stt_api_error(Kind::ApiError, "HTTP 301 Moved Permanently: moved"));
    // Exactly one request shows the Location of the 301 was not requested in turn.
    EXPECT_EQ(server_.request_count(), 1u);
}

struct TransportCase {
    std::string name;
    std::optional<FakeReply> reply;  // none: nothing listens
    Kind kind;
    std::string prefix;
};

// A refused connection, a reply that never comes and an upload that is never read are all reported
// as "Failed to connect". Only a body cut off after the headers is "Failed to read response". The
// 400ms timeout keeps the stalled cases short.
TEST_F(SttApiTest, TransportFailuresNameWhereTheyHappened) {
    SttClientSettings quick;
    quick.request_timeout = 400ms;
    const std::vector<TransportCase> cases = {
        {"refused connection", std::nullopt, Kind::Network, "Failed to connect to STT API: "},
        {"never answers", FakeReply::stall(), Kind::Network, "Failed to connect to STT API: "},
        {"never reads the upload", FakeReply::stall_unread(), Kind::Network, "Failed to connect to STT API: "},
        {"body cut off", FakeReply::close_mid_body(200, R"({"text":"hello","format_type":"plain","confidence":1})"),
         Kind::Network, "Failed to read response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = c.reply ? server_.base_url() : test_support::refused_base_url();
        if (c.reply) server_.script({*c.reply});
        SttApiClient client(base, quick);
        auto result =
            client.transcribe(mp3_of_size(c.reply && c.reply->mode == FakeReply::Mode::StallUnread ? 32 << 20 : 64));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.code(), c.kind) << result.error();
        // This builds, for example, "Network error: Failed to connect to STT API: ". The real
        // message must start with it and be longer, so some transport detail follows.
        const std::string prefix = stt_api_error(c.kind, c.prefix).message;
        EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
        EXPECT_GT(result.error().size(), prefix.size());
    }
    // Three, not four: the refused case never reaches the fake server.
    EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(SttApiTest, ASlowAnswerWithinTheTimeOutStillArrives) {
    SttClientSettings patient;
    patient.request_timeout = 10s;
    // The reply is delayed by 300ms, well inside the 10s request timeout.
    server_.script({FakeReply::json(200, R"({"text":"late","format_type":"plain","confidence":1})").after(300ms)});
    SttApiClient client(server_.base_url(), patient);
    auto result = client.transcribe(bytes("ID3data"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().text, "late");
}

TEST_F(SttApiTest, KeptConnectionIsUsedAgainUnlessNoneMayBeKept) {
    SttApiClient pooled(server_.base_url());
    ASSERT_TRUE(pooled.transcribe(bytes("ID3a")).ok());
    ASSERT_TRUE(pooled.transcribe(bytes("ID3b")).ok());

    SttClientSettings none_kept;
    none_kept.max_idle_per_host = 0;
    SttApiClient unpooled(server_.base_url(), none_kept);
    ASSERT_TRUE(unpooled.transcribe(bytes("ID3c")).ok());
    ASSERT_TRUE(unpooled.transcribe(bytes("ID3d")).ok());

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The same client port on both requests means the second went over the kept connection.
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
    // With no idle connections allowed, each request opens a new connection, so the client ports
    // differ.
    EXPECT_NE(requests[2].remote_port, requests[3].remote_port);
}

// The transcription task is aborted while its upload waits on the service.
TEST_F(SttApiTest, AbortEndsAStalledUploadPromptlyAndSilently) {
    const std::vector<std::pair<std::string, FakeReply>> stalls = {
        {"upload never read", FakeReply::stall_unread()},
        {"answer never sent", FakeReply::stall()},
    };
    // A system clock makes the join timeout below measure real time.
    fw::Runtime runtime(std::make_shared<fw::SystemClock>());
    for (const auto& [name, reply] : stalls) {
        SCOPED_TRACE(name);
        // The log is cleared per stall, so the Info check sees only this iteration's records.
        log_.clear();
        server_.script({reply});
        // The count is taken before spawning, so the wait below is for this iteration's request
        // alone.
        const std::size_t before = server_.request_count();
        std::atomic<bool> returned{false};
        // Standard settings: only the abort can end this before a minute has passed.
        auto task = runtime.spawn("transcription", [&] {
            SttApiClient client(server_.base_url());
            (void)client.transcribe(mp3_of_size(32 << 20));
            returned = true;
        });
        // 32 MiB through a sanitizer build on a busy machine can take a while to arrive.
        ASSERT_TRUE(server_.wait_for_requests(before + 1, 60s));

        // The abort is sent only after the server has seen the request, so it lands while the
        // upload or the answer is stalled.
        task.abort();

        // 10s bounds "promptly": far less than the 60s standard request timeout.
        ASSERT_TRUE(task.join(10s));
        EXPECT_TRUE(task.is_aborted());
        EXPECT_FALSE(returned);
        // 32 << 20 bytes / 1024 = 32768KB. No response, failure or other Info line may follow the
        // abort.
        EXPECT_EQ(messages_of(fw::log::Level::Info),
                  (std::vector<std::string>{"Sending 32768KB audio to STT API at " + server_.base_url()}));
    }
}

// Known statuses get their standard phrase; an unknown one, such as 799, gets "<unknown status
// code>".
TEST(SttApiStatusText, NumberAndStandardPhrase) {
    EXPECT_EQ(status_with_reason(502), "502 Bad Gateway");
    EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
    EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
    EXPECT_EQ(status_with_reason(799), "799 <unknown status code>");
}

}  // namespace
}  // namespace tavrin::services

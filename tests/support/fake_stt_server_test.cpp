// The fake service's held replies: the tables that act "during the upload" rely on every held
// request waiting for a release that comes after it, however many rows ran before.
#include "support/fake_stt_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>

namespace tavrin::test_support {
namespace {

using namespace std::chrono_literals;

// The answer to one upload, posted on a thread of its own.
std::future<std::string> upload(const FakeSttServer& server) {
    return std::async(std::launch::async, [port = server.port()] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60s);
        const auto reply = client.Post("/upload", "audio", "application/octet-stream");
        return reply ? reply->body : std::string("no answer");
    });
}

TEST(FakeSttServerHold, EveryHeldReplyWaitsForAReleaseMadeAfterItsRequestArrived) {
    LoopbackWithoutProxy no_proxy;
    FakeSttServer server;
    for (std::size_t row = 1; row <= 3; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const std::string text = "row " + std::to_string(row);
        server.script({FakeReply::held(200, text)});
        auto answer = upload(server);
        ASSERT_TRUE(server.wait_for_requests(row, 30s));
        // Its request is in: only the release below may answer it.
        EXPECT_TRUE(answer.wait_for(300ms) == std::future_status::timeout) << "the held reply came without a release";
        server.release_held();
        EXPECT_EQ(answer.get(), text);
    }
}

}  // namespace
}  // namespace tavrin::test_support

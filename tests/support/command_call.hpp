#pragma once
// Calling a command as a page does and waiting for its reply.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "framework/headless/headless_backend.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace tavrin::test {

// The reply to `command` called from the page in window `label`. No page, or no reply in time,
// throws: a lost reply must never pass for a refusal.
inline fw::Result<fw::Json> call_command(fw::headless::HeadlessBackend& backend, const std::string& label,
                                         const std::string& command, fw::Json args = fw::Json::object(),
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto page = backend.page(label);
    if (!page) throw std::runtime_error("no page in window " + label);
    auto reply = page->invoke(command, std::move(args));
    if (reply.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("no reply to " + command);
    return reply.get();
}

}  // namespace tavrin::test

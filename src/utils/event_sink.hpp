#pragma once
// Where a piece of logic sends the events the pages hear. An application sends each one to
// every listener of every page; a test records them.
#include <functional>
#include <string>
#include <utility>

#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace tavrin::utils {

class EventSink {
public:
    using Emit = std::function<fw::Status(const std::string& event, const fw::Json& payload)>;

    explicit EventSink(Emit emit) : emit_(std::move(emit)) {}
    // The application-wide emit of `app`.
    EventSink(const fw::AppHandle& app)  // NOLINT: an application is a sink wherever one is asked for
        : emit_([app](const std::string& event, const fw::Json& payload) { return app.emit(event, payload); }) {}

    // A sink without a receiver drops the event.
    fw::Status emit(const std::string& event, const fw::Json& payload) const {
        return emit_ ? emit_(event, payload) : fw::Status{};
    }

private:
    Emit emit_;
};

}  // namespace tavrin::utils

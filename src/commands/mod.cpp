/*
 * Dispatches page commands by name through one static table. Each row says whether its handler
 * answers on the calling thread or on a spawned task. Each handler pulls its arguments from the
 * call, runs a command function and turns its status or result into JSON. invoke_handler looks the
 * name up and returns false for unknown names without replying. Otherwise it replies through the
 * call's resolver, either at once or from the task. Argument errors and command failures both
 * travel back as error replies.
 */
#include "commands/mod.hpp"

#include <functional>
#include <map>
#include <string>

#include "commands/action.hpp"
#include "commands/audio.hpp"
#include "commands/audio_device.hpp"
#include "commands/audio_devices.hpp"
#include "commands/auth.hpp"
#include "commands/dashboard_ready.hpp"
#include "commands/debug.hpp"
#include "commands/logs.hpp"
#include "commands/notification.hpp"
#include "commands/onboarding.hpp"
#include "commands/permissions.hpp"
#include "commands/recording_state.hpp"
#include "commands/reset.hpp"
#include "commands/settings.hpp"
#include "commands/shortcut.hpp"
#include "commands/text.hpp"
#include "commands/toast.hpp"
#include "commands/toast_window_size.hpp"
#include "commands/tray_refresh.hpp"
#include "commands/window.hpp"
// complete_onboarding needs the menu built for a sign-in state and set on the icon apart.

namespace tavrin::commands {
namespace {

using Reply = fw::Result<fw::Json>;
// A handler extracts its arguments from the call (an argument error ends it before the
// work starts) and answers with the JSON result or the error text.
using Handler = std::function<Reply(fw::AppHandle&, const fw::Invoke&)>;

// Only three rows, the recording-state and action-state queries, are AtOnce; every other row,
// cancel_action included, is Task.
enum class Answered { AtOnce, Task };

struct Row {
    Answered answered;
    Handler handler;
};

// A successful Status becomes JSON null, so commands with no value still give the page a reply to
// await; a failed one passes its failure through.
Reply from_status(const fw::Status& status) {
    if (!status) return status.failure();
    return fw::Json(nullptr);
}

// A failure is passed through unchanged; a success is converted by the row's own to_json, so each
// row decides how its value looks as JSON.
template <class T, class ToJson>
Reply from_result(const fw::Result<T>& result, ToJson to_json) {
    if (!result) return result.failure();
    return to_json(result.value());
}

// Used for permission checks that return a bare bool; these always answer with a success reply.
Reply from_bool(bool value) { return fw::Json(value); }

// Shared by rows taking one required string: when required_string fails, its failure is the reply
// and run is never called.
Reply with_text_arg(const fw::Invoke& call, const std::string& key,
                    const std::function<fw::Status(const std::string&)>& run) {
    auto text = fw::args::required_string(call, key);
    if (!text) return text.failure();
    return from_status(run(text.value()));
}

const std::map<std::string, Row>& command_table() {
    // A function-local static, built once on first dispatch, with initialisation made thread-safe
    // by the language; lookup is by exact command name.
    static const std::map<std::string, Row> table = {
        {"get_current_recording_state",
         {Answered::AtOnce, [](fw::AppHandle& app, const fw::Invoke&) { return get_current_recording_state(app); }}},
        {"get_action_state",
         {Answered::AtOnce, [](fw::AppHandle& app, const fw::Invoke&) { return get_action_state(app); }}},
        {"is_action_active",
         {Answered::AtOnce, [](fw::AppHandle& app, const fw::Invoke&) { return is_action_active(app); }}},
        {"cancel_action", {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return cancel_action(app); }}},

        {"get_settings",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) {
              // A read failure becomes the error reply; a success goes out as the JSON
              // settings_to_json builds.
              return from_result(get_settings(app), [](const Settings& s) { return settings_to_json(s); });
          }}},
        {"save_settings",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) -> Reply {
              // If settings_argument fails, save_settings never runs and its failure is the reply.
              auto settings = settings_argument(call);
              if (!settings) return settings.failure();
              return from_status(save_settings(app, settings.value()));
          }}},

        {"set_mcp_credentials",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) -> Reply {
              // The four fields are read in order and the first one that fails is the reported
              // error; set_mcp_credentials runs only when all four succeed.
              auto access_token = fw::args::required_string(call, "accessToken");
              if (!access_token) return access_token.failure();
              auto user_id = fw::args::required_string(call, "userId");
              if (!user_id) return user_id.failure();
              auto business_domain = fw::args::required_string(call, "businessDomain");
              if (!business_domain) return business_domain.failure();
              auto business_id = fw::args::required_string(call, "businessId");
              if (!business_id) return business_id.failure();
              return from_status(set_mcp_credentials(app, access_token.value(), user_id.value(),
                                                     business_domain.value(), business_id.value()));
          }}},
        {"clear_auth", {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(clear_auth(app)); }}},
        {"get_auth_status",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) {
              // The boolean status is sent as a JSON true or false.
              return from_result(get_auth_status(app), [](bool v) { return fw::Json(v); });
          }}},
        {"get_auth_tokens",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) {
              return from_result(get_auth_tokens(app), [](const AuthTokens& t) { return auth_tokens_to_json(t); });
          }}},

        {"get_log_directory",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) {
              // The path text goes out as a JSON string, whether or not the folder exists yet.
              return from_result(get_log_directory(app), [](const std::string& p) { return fw::Json(p); });
          }}},

        {"debug_transcription_flow",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) {
              // The debug report is a text result sent as a JSON string.
              return from_result(debug_transcription_flow(app), [](const std::string& r) { return fw::Json(r); });
          }}},
        {"test_transcription_event",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) {
              // The inner lambda captures app by reference; with_text_arg calls it before
              // returning, so the reference never outlives this handler call.
              return with_text_arg(call, "text",
                                   [&app](const std::string& text) { return test_transcription_event(app, text); });
          }}},

        {"update_tray_menu",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(rebuild_tray_menu(app)); }}},
        {"set_global_shortcut",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) {
              // The shortcut text goes to set_global_shortcut as received; nothing in this table
              // normalises or validates it.
              return with_text_arg(call, "shortcut",
                                   [&app](const std::string& shortcut) { return set_global_shortcut(app, shortcut); });
          }}},
        {"dashboard_ready",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(dashboard_ready(app)); }}},
        {"reset_app_data",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) -> Reply { return reset_result_to_json(reset_app_data(app)); }}},

        {"get_audio_devices",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return get_audio_devices(app); }}},
        {"get_current_audio_device",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return get_current_audio_device(app); }}},
        {"start_recording",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) -> Reply {
              // A failure from optional_bool ends the call; an absent fastTimeout yields false.
              auto fast_timeout = fw::args::optional_bool(call, "fastTimeout");
              if (!fast_timeout) return fast_timeout.failure();
              return from_status(start_recording(app, fast_timeout.value().value_or(false)));
          }}},
        {"stop_recording",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) {
              // The command's text result is sent back as a JSON string.
              return from_result(stop_recording(app), [](const std::string& r) { return fw::Json(r); });
          }}},
        {"cancel_recording",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(cancel_recording(app)); }}},
        {"set_audio_device",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) -> Reply {
              // What optional_string yields is passed on unchanged, so set_audio_device decides
              // what an absent device name means.
              auto device_name = fw::args::optional_string(call, "deviceName");
              if (!device_name) return device_name.failure();
              return from_status(set_audio_device(app, device_name.value()));
          }}},
        {"hide_toast_window",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(hide_toast_window(app)); }}},
        {"set_toast_window_height",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) -> Reply {
              // required_value fetches the raw JSON value, so the type check below belongs to this
              // row.
              auto height = fw::args::required_value(call, "height");
              if (!height) return height.failure();
              // get<double> is reached only for a number, so a string or object height becomes an
              // argument error text instead.
              if (!height.value().is_number())
                  return fw::err(fw::args::error_text(call, "height", "expected a number"));
              return from_status(set_toast_window_height(app, height.value().get<double>()));
          }}},

        {"show_notification",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) -> Reply {
              // Title is checked before body, so when both fail the reported error names title.
              auto title = fw::args::required_string(call, "title");
              if (!title) return title.failure();
              auto body = fw::args::required_string(call, "body");
              if (!body) return body.failure();
              return from_status(show_notification(app, title.value(), body.value()));
          }}},

        {"show_pill_widget",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(show_pill_widget(app)); }}},
        {"hide_pill_widget",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(hide_pill_widget(app)); }}},
        {"close_pill_widget",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(close_pill_widget(app)); }}},
        {"focus_main_window",
         {Answered::Task, [](fw::AppHandle& app, const fw::Invoke&) { return from_status(focus_main_window(app)); }}},

        {"complete_onboarding",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) {
              // When no TrayMenuSource was stored, a default one is passed so onboarding still
              // completes.
              auto tray = app.try_state<TrayMenuSource>();
              return from_status(complete_onboarding(app, tray ? *tray : TrayMenuSource{}));
          }}},
        {"show_onboarding_window",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) { return from_status(show_onboarding_window(app)); }}},

        {"request_notification_permission",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke&) {
              // Unlike the other permission rows this request returns a Result and can fail, so it
              // goes through from_result with from_bool as the converter.
              return from_result(request_notification_permission(app), from_bool);
          }}},
        {"check_microphone_permission",
         {Answered::Task, [](fw::AppHandle&, const fw::Invoke&) { return from_bool(check_microphone_permission()); }}},
        {"request_microphone_permission",
         {Answered::Task,
          [](fw::AppHandle&, const fw::Invoke&) { return from_bool(request_microphone_permission()); }}},
        {"check_accessibility_permission",
         {Answered::Task,
          [](fw::AppHandle&, const fw::Invoke&) { return from_bool(check_accessibility_permission()); }}},
        {"request_accessibility_permission",
         {Answered::Task,
          [](fw::AppHandle&, const fw::Invoke&) { return from_bool(request_accessibility_permission()); }}},
        {"test_automation_permission",
         {Answered::Task, [](fw::AppHandle&, const fw::Invoke&) { return from_bool(test_automation_permission()); }}},

        {"insert_text",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) {
              // Same shape as test_transcription_event: one required "text" argument, reference
              // capture used only within the call.
              return with_text_arg(call, "text", [&app](const std::string& text) { return insert_text(app, text); });
          }}},
        {"copy_text_to_clipboard",
         {Answered::Task,
          [](fw::AppHandle& app, const fw::Invoke& call) {
              return with_text_arg(call, "text",
                                   [&app](const std::string& text) { return copy_text_to_clipboard(app, text); });
          }}},
    };
    return table;
}

}  // namespace

// Returns false without replying when the name is unknown. True means a reply has been sent, or a
// task that will send one has been spawned.
bool invoke_handler(fw::AppHandle& app, fw::Invoke& call) {
    const auto& table = command_table();
    auto row = table.find(call.command);
    if (row == table.end()) return false;

    // AtOnce rows run their handler and reply before invoke_handler returns, on whichever thread
    // called it.
    if (row->second.answered == Answered::AtOnce) {
        call.resolver.reply(row->second.handler(app, call));
        return true;
    }
    // Everything else runs as a task, so the main thread never waits for a handler. The call
    // is moved, never copied: a copy of its arguments would recurse through their nesting here.
    const std::string name = call.command;
    // mutable because the handler takes the captured app and the call's resolver is used through
    // non-const captures; the task owns its copies of app and the handler and the moved call.
    app.spawn(name, [app, call = std::move(call), handler = row->second.handler]() mutable {
        call.resolver.reply(handler(app, call));
    });
    return true;
}

}  // namespace tavrin::commands

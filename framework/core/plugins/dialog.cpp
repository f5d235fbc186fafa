/*
 * Registers the dialog plug-in's ask and confirm commands, which show a yes/no question and reply
 * to the page with the answer. Arguments are checked on the calling thread, and a bad argument
 * rejects the call at once. Only a valid question is handed to run_as_task, which asks it through
 * the app's dialogs. The two commands differ only in their default button labels.
 */
#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {
namespace {

Result<Question::Kind> question_kind(const std::optional<std::string>& kind) {
    // A missing kind means Info; any other unlisted text is an error that names it.
    if (!kind || *kind == "info") return Question::Kind::Info;
    if (*kind == "warning") return Question::Kind::Warning;
    if (*kind == "error") return Question::Kind::Error;
    return err("invalid args `kind`: unknown dialog kind \"" + *kind + "\"");
}

// The question as the page words it; anything left out takes the plug-in's default.
Result<Question> read_question(const AppHandle& app, const Invoke& call, const std::string& yes_default,
                               const std::string& no_default) {
    // Each argument is checked in turn and the first failure is returned, so the page sees one
    // reason at a time.
    auto message = args::required_string(call, "message");
    if (!message) return message.failure();
    auto title = args::optional_string(call, "title");
    if (!title) return title.failure();
    auto kind_text = args::optional_string(call, "kind");
    if (!kind_text) return kind_text.failure();
    auto kind = question_kind(kind_text.value());
    if (!kind) return kind.failure();
    auto yes = args::optional_string(call, "yesButtonLabel");
    if (!yes) return yes.failure();
    auto no = args::optional_string(call, "noButtonLabel");
    if (!no) return no.failure();

    Question question;
    // A missing title falls back to the app's product name.
    question.title = title.value().value_or(app.context().product_name);
    question.message = message.value();
    question.kind = kind.value();
    question.yes_label = yes.value().value_or(yes_default);
    question.no_label = no.value().value_or(no_default);
    return question;
}

CoreCommand question_command(std::string yes_default, std::string no_default) {
    // The default labels are captured by value, so each registered command keeps its own copies.
    return [yes_default, no_default](AppHandle& app, Invoke& call) {
        auto question = read_question(app, call, yes_default, no_default);
        if (!question) {
            call.resolver.reject(question.error());
            return;
        }
        // The checked question is captured by value, so the task holds its own copy.
        run_as_task(app, call, [question = question.value()](AppHandle& a, const Invoke& c) {
            auto answer = a.dialogs().ask(question);
            if (answer) {
                c.resolver.resolve(answer.value());
            } else {
                c.resolver.reject(answer.error());
            }
        });
    };
}

}  // namespace

std::unique_ptr<Plugin> dialog() {
    return make_plugin("dialog", [](AppHandle& app) -> Status {
        // Example: confirm with no button labels shows Ok and Cancel, while ask shows Yes and No.
        core_of(app).register_command("plugin:dialog|ask", question_command("Yes", "No"));
        core_of(app).register_command("plugin:dialog|confirm", question_command("Ok", "Cancel"));
        return {};
    });
}

}  // namespace fw::plugins

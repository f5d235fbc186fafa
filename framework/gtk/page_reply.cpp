#include "page_reply.hpp"

namespace fw::gtk {
namespace {

void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

// Main thread only; kept for the process's life.
JSCContext* answers_context() {
    static JSCContext* const context = jsc_context_new();
    return context;
}

}  // namespace

PageReply::PageReply(WebKitScriptMessageReply* reply, std::shared_ptr<MainThread> main)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(answers_context()))),
      main_(std::move(main)) {}

PageReply::~PageReply() {
    if (!reply_) return;
    if (main_->is_current()) {
        release(reply_, context_);
    } else {
        main_->post([reply = reply_, context = context_] { release(reply, context); });
    }
}

void PageReply::send(const std::string& text) {
    if (!reply_) return;
    // WebKit copies the value over to the page.
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    release(reply_, context_);
    reply_ = nullptr;
    context_ = nullptr;
}

}  // namespace fw::gtk

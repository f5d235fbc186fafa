#include "page_reply.hpp"

namespace fw::gtk {

PageReply::PageReply(WebKitScriptMessageReply* reply, std::shared_ptr<MainThread> main)
    : reply_(webkit_script_message_reply_ref(reply)), main_(std::move(main)) {}

PageReply::~PageReply() {
    if (!reply_) return;
    if (main_->is_current()) {
        webkit_script_message_reply_unref(reply_);
    } else {
        main_->post([reply = reply_] { webkit_script_message_reply_unref(reply); });
    }
}

void PageReply::send(const std::string& text) {
    if (!reply_) return;
    // The text goes over as the reply's message, which the bridge reads as its answer: a reply
    // value would be a script value of this process, and making those beside WebKit's own
    // contexts broke the engine's string table after a few dozen dictations.
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
}

}  // namespace fw::gtk

#pragma once
// The answer a page waits for on one of its bridge messages.
//
// It settles the message's promise in the page with a text (JSON the bridge reads) through
// WebKit's script message reply. Main thread only, but a holder may let go of it on any thread:
// the release is then posted to the main thread. A reply let go of unsent settles the page's
// promise with no value.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "main_thread.hpp"

namespace fw::gtk {

class PageReply {
public:
    // `message` is the value the page posted: the answer is made in its context.
    PageReply(WebKitScriptMessageReply* reply, JSCValue* message, std::shared_ptr<MainThread> main);
    ~PageReply();
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    // Settles the promise with `text` (main thread); a reply is sent once, later sends do nothing.
    void send(const std::string& text);

private:
    WebKitScriptMessageReply* reply_;
    // WebKit's own context for the pages' messages, which it lets go of when the pages fall
    // quiet, and with it the garbage of every answer made in it; a context of our own would keep
    // that garbage for as long as it lived.
    JSCContext* context_;
    std::shared_ptr<MainThread> main_;
};

}  // namespace fw::gtk

#pragma once
// The answer a page waits for on one of its bridge messages.
//
// It settles the message's promise in the page with a text (JSON the bridge reads) through
// WebKit's script message reply, sent as the reply's message (the page's promise is rejected
// with it, and the bridge reads the text from there). Main thread only, but a holder may let go
// of it on any thread: the release is then posted to the main thread. A reply let go of unsent
// settles the page's promise with no value.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "main_thread.hpp"

namespace fw::gtk {

class PageReply {
public:
    // Made on the main thread, as the page's message arrives.
    PageReply(WebKitScriptMessageReply* reply, std::shared_ptr<MainThread> main);
    ~PageReply();
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    // Settles the promise with `text` (main thread); a reply is sent once, later sends do nothing.
    void send(const std::string& text);

private:
    WebKitScriptMessageReply* reply_;
    std::shared_ptr<MainThread> main_;
};

}  // namespace fw::gtk

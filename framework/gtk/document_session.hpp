#pragma once
// Which top-frame document a web view shows, and whether a bridge message comes from it.
//
// Every commit of a top-frame document starts a new session: a new generation, the origin
// of the committed address, and no token until that document's bridge says hello (it does
// so before any page script runs, so it is always first). Calls must carry that token;
// anything else (another frame posting to the handler directly, a document that is gone)
// is refused. Replies are delivered only while the generation they were asked in lasts.
#include <cstdint>
#include <optional>
#include <string>

namespace fw::gtk {

class DocumentSession {
public:
    // A new top-frame document was committed at `url`.
    void committed(const std::string& url);
    // The first hello of a session binds its token; later ones are refused.
    bool hello(const std::string& token);
    // Whether a call with this token comes from the current document's bridge.
    bool accepts(const std::string& token) const;
    // Whether the current document's bridge has said hello.
    bool bound() const { return token_.has_value(); }

    std::uint64_t generation() const { return generation_; }
    const std::string& origin() const { return origin_; }

private:
    std::uint64_t generation_ = 0;
    std::string origin_ = "null";
    std::optional<std::string> token_;
};

}  // namespace fw::gtk

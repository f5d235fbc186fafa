/*
 * Each commit bumps the generation and drops the token; the first non-empty hello after any commit
 * binds it, and accepts matches only that token.
 */
#include "document_session.hpp"

#include "page_address.hpp"

namespace fw::gtk {

void DocumentSession::committed(const std::string& url) {
    ++generation_;
    origin_ = url_origin(url);
    token_.reset();
}

bool DocumentSession::hello(const std::string& token) {
    if (generation_ == 0 || token_ || token.empty()) return false;
    token_ = token;
    return true;
}

bool DocumentSession::accepts(const std::string& token) const { return token_ && *token_ == token; }

}  // namespace fw::gtk

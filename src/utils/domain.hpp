#pragma once
// Which hosts belong to the web application: its production and staging domains and every
// subdomain of them. The main window may load nothing else.
#include <array>
#include <string_view>

namespace tavrin::utils::domain {

// Production first, then staging, in lower case; fixed when the program is built.
const std::array<std::string_view, 2>& allowed_domains();

// True for one of the two domains or any subdomain of it, in any letter case; false for the
// empty host and for names that only end with a domain's letters.
bool is_allowed_domain(std::string_view host);

}  // namespace tavrin::utils::domain

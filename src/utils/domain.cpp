#include "utils/domain.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

#include "config/build_config.hpp"

namespace tavrin::utils::domain {
namespace {

// The default Unicode lower-case mapping, without any language's special rules.
std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

const std::array<std::string_view, 2>& allowed_domains() {
    static const std::array<std::string_view, 2> domains = {config::kProductionDomain, config::kStagingDomain};
    return domains;
}

bool is_allowed_domain(std::string_view host) {
    if (host.empty()) return false;
    const std::string lowered = lower_case(host);
    for (std::string_view domain : allowed_domains()) {
        // A build without a staging domain must not turn every name ending in "." into a match.
        if (domain.empty()) continue;
        if (lowered == domain) return true;
        if (lowered.size() > domain.size() && lowered.ends_with(domain) &&
            lowered[lowered.size() - domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace tavrin::utils::domain

#pragma once
// The content security policy of the embedded pages, from this build's domains and hosts.
#include "framework/page_policy.hpp"

namespace tavrin {

// Scripts only from the pages' own origin (and the per-response nonce the framework adds);
// the other directives also admit both domain families of the web application.
fw::ContentSecurityPolicy content_security_policy();

}  // namespace tavrin

/*
 * Builds the page policy's directives from the build configuration's domains. Each domain becomes
 * an https wildcard source, which under CSP matches its subdomains but not the bare domain.
 * connect-src adds wss wildcards for both domains, the code host and update origins, and the IPC
 * sources.
 */
#include "content_security_policy.hpp"

#include <string>
#include <vector>

#include "config/build_config.hpp"

namespace tavrin {

fw::ContentSecurityPolicy content_security_policy() {
    const std::string production = std::string("https://*.") + config::kProductionDomain;
    const std::string staging = std::string("https://*.") + config::kStagingDomain;
    // font-src, frame-src and media-src all use this same three-source list.
    const std::vector<std::string> own_and_families = {"'self'", production, staging};
    fw::ContentSecurityPolicy policy;
    policy.directives = {
        {"default-src", {"'self'", "customprotocol:", "asset:", production, staging}},
        // No page loads remote script; the framework adds the nonce of each response.
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'", production, staging}},
        {"img-src", {"'self'", "asset:", "data:", production, staging}},
        {"font-src", own_and_families},
        {"connect-src",
         {"'self'", "ipc:", "http://ipc.localhost", config::kCodeHostOrigin, "asset:", production, staging,
          config::kUpdateOrigin, std::string("wss://*.") + config::kProductionDomain,
          std::string("wss://*.") + config::kStagingDomain}},
        {"frame-src", own_and_families},
        {"media-src", own_and_families},
    };
    return policy;
}

}  // namespace tavrin

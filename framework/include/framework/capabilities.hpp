#pragma once
// The capability table: which windows, and which pages in them, may call which command.
// A grant names window labels (glob patterns) and a context: local pages (served by the
// framework's own scheme from exactly the table's local origin) or remote pages whose origin matches a URL
// pattern. The table is built once before the application starts and only read afterwards,
// so any thread may check calls against it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/commands.hpp"
#include "framework/result.hpp"

namespace fw {

// A remote URL pattern: "scheme://host[:port][/]". The scheme must match exactly; a host
// "*.example.com" admits every sub-domain of example.com but not example.com itself, "*"
// admits every host; ":*" admits any port, no port admits only the scheme's default port.
// Every path, query and fragment is admitted, so a pattern with a path other than "/", a
// query or a fragment is refused when parsed.
class UrlPattern {
public:
    static Result<UrlPattern> parse(std::string_view text);

    // `url` is an absolute URL or an origin ("https://app.example.com:8443").
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;  // without the "*." of a sub-domain pattern
    bool any_host_ = false;
    bool subdomains_ = false;
    std::optional<int> port_;  // none: the scheme's default port
    bool any_port_ = false;
};

struct Grant {
    std::vector<std::string> windows;  // glob patterns of window labels
    std::optional<UrlPattern> remote;  // none: local pages only
};

class CapabilityTable {
public:
    // `local_origin`: the origin of the embedded pages (PageNames::origin()); empty, no page
    // counts as local.
    explicit CapabilityTable(std::string local_origin = {}) : local_origin_(std::move(local_origin)) {}

    void grant(const std::string& command, Grant grant);

    // Whether some grant of the command fits the calling window and the calling document's
    // origin ("null" and every other origin than the local one count as remote).
    bool allows(const std::string& command, const std::string& window_label, const std::string& origin) const;
    bool allows(const Invoke& call) const { return allows(call.command, call.window_label, call.origin); }

    std::vector<std::string> commands() const;
    const std::vector<Grant>* grants(const std::string& command) const;

    // Whether `origin` is exactly the origin of the embedded pages.
    bool is_local_origin(std::string_view origin) const { return !local_origin_.empty() && origin == local_origin_; }

private:
    std::string local_origin_;
    std::map<std::string, std::vector<Grant>> grants_;
};

}  // namespace fw

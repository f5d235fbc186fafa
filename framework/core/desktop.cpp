#include "framework/desktop.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

namespace fw {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_scheme_char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

Status refuse(const std::string& url, const std::string& why) { return err("refused to open \"" + url + "\": " + why); }

}  // namespace

Status check_openable_url(const std::string& url) {
    if (url.empty()) return err("refused to open an empty address");
    // Blanks and control characters have no place in an address handed to another program.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return refuse(url, "the address contains blanks or control characters");
    }
    auto colon = url.find(':');
    bool has_scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
                      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                                  [](char c) { return is_scheme_char(static_cast<unsigned char>(c)); });
    if (!has_scheme) return refuse(url, "not an absolute address");

    const std::string scheme = lower(url.substr(0, colon));
    const std::string rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        if (rest.size() < 3 || rest.compare(0, 2, "//") != 0 || rest[2] == '/') {
            return refuse(url, "a web address needs a host");
        }
        return {};
    }
    if (scheme == "mailto" || scheme == "tel") {
        if (rest.empty()) return refuse(url, "the address is empty after its scheme");
        return {};
    }
    return refuse(url, "only http, https, mailto and tel addresses may be opened");
}

OsInfo os_info() {
    OsInfo info;
    info.platform = "linux";
    info.family = "unix";
    struct utsname name {};
    if (::uname(&name) == 0) {
        info.platform = lower(name.sysname);
        info.version = name.release;
        info.arch = name.machine;
    }
    return info;
}

}  // namespace fw

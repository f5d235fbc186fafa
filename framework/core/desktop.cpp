/*
 * Decides whether an address may be handed to the desktop to open, and reports the running
 * system's identity. check_openable_url returns an empty Status to allow an address and a refusal
 * message otherwise; os_info starts from fixed Linux values and replaces them when uname succeeds.
 */
#include "framework/desktop.hpp"

#include <sys/utsname.h>

#include "framework/text.hpp"
#include "framework/url.hpp"

namespace fw {
namespace {

Status refuse(const std::string& url, const std::string& why) { return err("refused to open \"" + url + "\": " + why); }

}  // namespace

Status check_openable_url(const std::string& address) {
    if (address.empty()) return err("refused to open an empty address");
    // Blanks and control characters have no place in an address handed to another program.
    for (unsigned char c : address) {
        if (c <= 0x20 || c == 0x7f) return refuse(address, "the address contains blanks or control characters");
    }
    const std::string scheme = url::scheme_of(address);
    if (scheme.empty()) return refuse(address, "not an absolute address");

    if (scheme == "http" || scheme == "https") {
        auto parsed = url::parse(address);
        // The address must parse, and its host must appear in the text as the parser read it.
        if (!parsed || !url::host_written_as_read(address, parsed.value()))
            return refuse(address, "a web address needs a host");
        return {};
    }
    if (scheme == "mailto" || scheme == "tel") {
        // "mailto:" alone has exactly the scheme plus its colon and is refused; "mailto:a" passes.
        if (address.size() == scheme.size() + 1) return refuse(address, "the address is empty after its scheme");
        return {};
    }
    return refuse(address, "only http, https, mailto and tel addresses may be opened");
}

OsInfo os_info() {
    OsInfo info;
    info.platform = "linux";
    info.family = "unix";
    struct utsname name {};
    // If uname fails, platform and family stay "linux" and "unix", and version and arch keep their
    // defaults.
    if (::uname(&name) == 0) {
        info.platform = ascii_lower(name.sysname);
        info.version = name.release;
        info.arch = name.machine;
    }
    return info;
}

}  // namespace fw

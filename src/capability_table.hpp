#pragma once
// Which window and which page may call which command: the capability table of
// config/capabilities.json.in, compiled in with this build's domains and read once.
#include <cstdint>
#include <span>
#include <string_view>

#include "framework/app.hpp"
#include "framework/capabilities.hpp"
#include "framework/result.hpp"

namespace tavrin {

namespace config {
// The configured capability table as JSON text (generated at build time).
std::span<const std::uint8_t> capabilities_json();
}  // namespace config

// Reads a capability table: caller groups (windows, local pages, remote URL patterns) and the
// command keys granted to each group. Development groups count only when `development` is set.
fw::Result<fw::CapabilityTable> parse_capability_table(std::string_view json, bool development);

// This build's table. A table that does not parse is a build fault: the first call throws.
const fw::CapabilityTable& capability_table();

// Checks every page call against this build's table before any handler sees it.
void install_access_check(fw::AppBuilder& builder);

}  // namespace tavrin

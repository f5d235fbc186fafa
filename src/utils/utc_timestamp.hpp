#pragma once
// The current time as log context writes it.
#include <string>

namespace tavrin::utils {

// RFC 3339 in UTC with nanoseconds: "2024-05-01T09:30:00.123456789+00:00".
std::string utc_now_rfc3339();

}  // namespace tavrin::utils

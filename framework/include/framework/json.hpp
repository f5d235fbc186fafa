#pragma once
// Insertion-ordered JSON: payloads and records keep the key order they were written in.
#include <nlohmann/json.hpp>

namespace fw {
using Json = nlohmann::ordered_json;
}

#pragma once
// The fixture folder tests/framework/fixtures/embedded_assets, embedded at build time by the
// asset generator like the program's pages.
#include <span>

#include "framework/embedded_assets.hpp"

namespace fw::test {

std::span<const fw::EmbeddedFile> embedded_fixture();

}  // namespace fw::test

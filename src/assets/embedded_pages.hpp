#pragma once
// The front end's pages, scripts, styles and images, compiled in at build time from the
// folder TAVRIN_PAGES_DIR names.
#include <span>

#include "framework/embedded_assets.hpp"

namespace tavrin::assets {

std::span<const fw::EmbeddedFile> embedded_pages();

}  // namespace tavrin::assets

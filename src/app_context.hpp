#pragma once
// The compiled-in application context: identity, declared windows and the embedded pages.
#include "framework/app.hpp"

namespace tavrin {

// The scheme and bridge names the embedded pages and the web application are written for.
fw::PageNames page_names();

fw::AppContext build_app_context();

}  // namespace tavrin

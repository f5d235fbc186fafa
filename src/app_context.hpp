#pragma once
// The compiled-in application context: identity, declared windows and the embedded pages.
#include "framework/app.hpp"

namespace tavrin {

fw::AppContext build_app_context();

}  // namespace tavrin

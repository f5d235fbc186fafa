#pragma once
// The framework's own page commands (app, event and window parts), answered before the
// application's dispatcher sees a call.
namespace fw {

class AppCore;
void register_core_commands(AppCore& core);

}  // namespace fw

#pragma once
// A store file that is there but cannot be read (its permissions) is no first launch: the user
// is told once which file and why, and what the program does meanwhile.
#include <string>

#include "framework/app.hpp"
#include "framework/store.hpp"

namespace tavrin {

// The notification's text for one unreadable store.
std::string unreadable_store_message(const fw::UnreadableStore& found);
// From now on each store found unreadable is told by a notification (those found before at once).
void tell_unreadable_stores(fw::AppHandle& app);

}  // namespace tavrin

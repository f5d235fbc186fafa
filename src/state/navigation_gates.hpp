#pragma once
// Where the windows may go. The windows of embedded pages stay on tavrin://localhost; "main"
// stays on the web application's own sites over https (and, in a development build, on the
// development host over plain http). Links a user clicks that lead elsewhere (http
// and https) open in the system browser instead.
#include <string>

namespace tavrin {

bool local_window_may_navigate(const std::string& url);
bool local_window_opens_externally(const std::string& url);

bool main_window_may_navigate(const std::string& url);
// As a development build (true) or a release build (false) decides.
bool main_window_may_navigate_in(const std::string& url, bool development_build);
bool main_window_opens_externally(const std::string& url);

}  // namespace tavrin

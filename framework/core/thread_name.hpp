#pragma once
// Names the calling thread, for debuggers and `top -H`.
#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace fw::detail {

inline void name_this_thread([[maybe_unused]] const std::string& name) {
#if defined(__linux__)
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace fw::detail

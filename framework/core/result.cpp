/*
 * Prints an Error as category:value then its message, for example "generic:22 bad input".
 */
#include "framework/result.hpp"

#include <ostream>

namespace fw {

std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.code.category().name() << ':' << error.code.value() << ' ' << error.message;
}

}  // namespace fw

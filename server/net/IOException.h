// The failure of a socket or stream operation.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrel {

class IOException : public std::runtime_error {
public:
    // code: the errno value of the failed call, or -1 for a handle already marked closed.
    IOException(const std::string& message, int32_t errnoValue) : std::runtime_error(message), code(errnoValue) {}
    int32_t code;
};

}  // namespace ostrel

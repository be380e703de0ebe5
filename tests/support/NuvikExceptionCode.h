// Runs a call and reports the NuvikException it throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/engines/NuvikException.h"

namespace ostrel::test {

// The code of the NuvikException that `call` throws (its message into `message`), or 0.
inline int32_t codeOf(const std::function<void()>& call, std::string* message = nullptr) {
    try {
        call();
    } catch (const NuvikException& e) {
        if (message) *message = e.message;
        return e.code;
    }
    return 0;
}

}  // namespace ostrel::test

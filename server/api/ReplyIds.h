// Ids of generated replies: the prefix, the wall-clock milliseconds and a process-wide
// sequence number, so that ids made within one millisecond (a burst of tool calls, replies of
// several instances) never repeat.
#pragma once

#include <string>

namespace ostrel {

// "msg-" + milliseconds + "-" + sequence.
std::string newMessageId();
// "call_" + milliseconds + "_" + sequence.
std::string newToolUseId();

}  // namespace ostrel

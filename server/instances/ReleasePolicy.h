// When an instance's engine is released: kept, unloaded after each image generation, or
// unloaded by the idle-release pass after some minutes without activity.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/Json.h"

namespace ostrel {

struct ReleasePolicy {
    std::string mode = "keep";  // "keep", "after_generate" or "idle"
    int32_t minutes = 0;        // idle minutes for "idle"; 0 otherwise
};

// Parses a policy text: "keep", "after_generate", or "idle:" and a positive number of minutes
// (read like std::stoi: leading white space and a sign accepted, trailing text ignored).
// Anything else gives keep and a level-2 warning naming the instance.
ReleasePolicy parseReleasePolicy(const std::string& text, const std::string& nuvikId);

// The policy text of an instance: its properties' "release_policy", else the model
// properties' "loadDefaults" "release_policy", else "idle:10" for IMAGE and VIDEO and "keep"
// for the other families. Members that are not strings count as absent.
std::string releasePolicyText(const Json& nuvikProperties, const Json& modelProperties,
                              const std::string& familyType);

}  // namespace ostrel

/*
 * Chooses the text that says when an instance's engine is released, and turns such a text into a
 * mode with minutes. releasePolicyText picks the text by precedence and parseReleasePolicy reads
 * it. Bad text is not an error for the caller: it is logged and the default keep policy comes
 * back.
 */
#include "server/instances/ReleasePolicy.h"

#include <exception>

#include "server/foundation/Logger.h"
#include "server/foundation/Text.h"

namespace ostrel {

namespace {

// The pointer leads into `object`, so it is valid only while that object lives unchanged.
const Json* stringMember(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &*it;
}

}  // namespace

std::string releasePolicyText(const Json& nuvikProperties, const Json& modelProperties,
                              const std::string& familyType) {
    // A string here wins even when it is malformed: parsing then gives keep, not the model's
    // default.
    if (const Json* own = stringMember(nuvikProperties, "release_policy")) return own->get<std::string>();
    if (modelProperties.is_object()) {
        auto defaults = modelProperties.find("loadDefaults");
        if (defaults != modelProperties.end()) {
            if (const Json* model = stringMember(*defaults, "release_policy")) return model->get<std::string>();
        }
    }
    return familyType == "IMAGE" || familyType == "VIDEO" ? "idle:10" : "keep";
}

ReleasePolicy parseReleasePolicy(const std::string& text, const std::string& nuvikId) {
    ReleasePolicy policy;
    if (text == "keep" || text == "after_generate") {
        policy.mode = text;
        return policy;
    }
    if (startsWith(text, "idle:")) {
        int minutes = 0;
        bool parsed = false;
        try {
            // "idle:10" leaves "10" and gives 10 minutes. "idle:x" throws invalid_argument and a
            // number above the int range throws out_of_range, so both end as keep, as "idle:0"
            // does.
            minutes = std::stoi(text.substr(5));
            parsed = true;
        } catch (const std::exception&) {
            parsed = false;
        }
        if (parsed && minutes > 0) {
            policy.mode = "idle";
            policy.minutes = minutes;
        } else {
            logLine(LogLevel::Warn, "[Nuvik] %s release_policy 형식 오류 \"%s\" → keep", nuvikId.c_str(), text.c_str());
        }
        return policy;
    }
    logLine(LogLevel::Warn, "[Nuvik] %s release_policy 알 수 없는 값 \"%s\" → keep", nuvikId.c_str(), text.c_str());
    return policy;
}

}  // namespace ostrel

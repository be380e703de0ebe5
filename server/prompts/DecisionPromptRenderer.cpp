/*
 * Turns JSON contexts into prompt text, replaces text inside JSON strings, picks a temperature and
 * creates the renderer for a decision type. The two JSON functions walk the value recursively and
 * build a new result, so the value passed in stays as it was. The functions share no state.
 */
#include "server/prompts/DecisionPromptRenderer.h"

#include "server/foundation/Logger.h"
#include "server/prompts/ZeltoPromptRenderer.h"

namespace ostrel {

namespace {

void appendContextText(std::string& out, const OrderedJson& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            // The key is wrapped as a JSON string so that dumpCompact quotes and escapes it like
            // any other string.
            out += dumpCompact(OrderedJson(it.key()));
            out += ": ";
            appendContextText(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const OrderedJson& element : value) {
            if (!first) out += ", ";
            first = false;
            appendContextText(out, element);
        }
        out += ']';
    } else {
        out += dumpCompact(value);
    }
}

}  // namespace

DecisionPromptRenderer::~DecisionPromptRenderer() = default;

std::unique_ptr<DecisionPromptRenderer> createDecisionPrompt(const DecisionModelInfo& info) {
    if (info.type == "zelto") return std::make_unique<ZeltoPromptRenderer>();
    logLine(LogLevel::Warn, "[DecisionPrompt] 지원하지 않는 판정 타입: %s", info.type.c_str());
    return nullptr;
}

float choiceTemperature(const DecisionModelInfo& info, uint64_t choiceCount) {
    // A count of 4 gives "3_5", so "choice.3_5" is looked up first and "choice" only when that is
    // absent; counts of 0 and 1 fall in with 2.
    const char* suffix = choiceCount <= 2 ? "2" : choiceCount <= 5 ? "3_5" : choiceCount <= 10 ? "6_10" : "11";
    auto counted = info.temperatures.find(std::string("choice.") + suffix);
    if (counted != info.temperatures.end()) return counted->second;
    auto general = info.temperatures.find("choice");
    if (general != info.temperatures.end()) return general->second;
    return 1.0f;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // find matches an empty string at every position, so without this return the loop below would
    // keep matching.
    if (from.empty()) return text;
    // Resuming behind the inserted text keeps a `to` that contains `from` from matching itself:
    // "aba" with "a" replaced by "aa" gives "aabaa".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

OrderedJson replaceInJsonStrings(const OrderedJson& value, const std::string& from, const std::string& to) {
    if (value.is_string()) return replaceAll(value.get<std::string>(), from, to);
    if (value.is_array()) {
        OrderedJson out = OrderedJson::array();
        for (const OrderedJson& element : value) out.push_back(replaceInJsonStrings(element, from, to));
        return out;
    }
    if (value.is_object()) {
        OrderedJson out = OrderedJson::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = replaceInJsonStrings(it.value(), from, to);
        return out;
    }
    return value;
}

std::string decisionContextText(const OrderedJson& value) {
    std::string out;
    appendContextText(out, value);
    return out;
}

}  // namespace ostrel

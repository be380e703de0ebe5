#include "server/net/OutcomeReplies.h"

namespace ostrel {

std::string outcomeText(std::string_view text, const std::string& detail) {
    const size_t at = text.find("%s");
    if (at == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, at));
    out += detail;
    out += text.substr(at + 2);
    return out;
}

}  // namespace ostrel

#include "server/net/RequestKit.h"

#include "server/net/HttpError.h"

namespace ostrel {
namespace {

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

[[noreturn]] void refuse(const std::string& text) { throw HttpError(400, "bad_request", text); }

}  // namespace

std::optional<Json> parseJsonBody(const std::string& body, JsonComments comments) {
    Json parsed = parseJson(body, /*allowExceptions=*/false, comments == JsonComments::Skipped);
    // With exceptions off, a failed parse comes back as a discarded value.
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

Json requireJsonBody(const std::string& body, JsonComments comments, const std::string& invalidText) {
    std::optional<Json> parsed = parseJsonBody(body, comments);
    if (!parsed) refuse(invalidText);
    return std::move(*parsed);
}

OrderedJson requireOrderedJsonBody(const std::string& body, JsonComments comments, const std::string& invalidText) {
    OrderedJson parsed = parseOrderedJson(body, /*allowExceptions=*/false, comments == JsonComments::Skipped);
    if (parsed.is_discarded()) refuse(invalidText);
    return parsed;
}

Json requireJsonObject(const std::string& body, JsonComments comments, const std::string& invalidText,
                       const std::string& notObjectText) {
    Json parsed = requireJsonBody(body, comments, invalidText);
    if (!parsed.is_object()) refuse(notObjectText);
    return parsed;
}

const Json* findMember(const Json& object, const char* key, NullMember nulls) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || (nulls == NullMember::Absent && it->is_null())) return nullptr;
    // Points into `object`, so it is valid while that object lives and is not changed.
    return &*it;
}

std::optional<std::string> stringMember(const Json& object, const char* key, const std::string& wrongTypeText,
                                        NullMember nulls) {
    const Json* member = findMember(object, key, nulls);
    if (!member) return std::nullopt;
    if (!member->is_string()) refuse(wrongTypeText);
    return member->get<std::string>();
}

std::optional<bool> boolMember(const Json& object, const char* key, const std::string& wrongTypeText,
                               NullMember nulls) {
    const Json* member = findMember(object, key, nulls);
    if (!member) return std::nullopt;
    if (!member->is_boolean()) refuse(wrongTypeText);
    return member->get<bool>();
}

// The result is a view into `query` and must not outlive its text. In "a=1&b=22&c=3" the name "b"
// gives "22"; "b=" gives an empty view, which differs from nothing.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
    const std::string key = std::string(name) + "=";
    const size_t at = query.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = query.substr(at + key.size());
    // Without a '&', find gives npos and substr takes the rest.
    return value.substr(0, value.find('&'));
}

bool queryHas(std::string_view query, std::string_view name, std::string_view value) {
    return query.find(std::string(name) + "=" + std::string(value)) != std::string_view::npos;
}

std::optional<int64_t> queryInteger(std::string_view query, std::string_view name, uint64_t maxMagnitude) {
    const std::optional<std::string_view> value = queryValue(query, name);
    if (!value) return std::nullopt;
    const std::string_view text = *value;
    size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    // The sign is consumed here, whichever it is. " -42abc" ends as -42.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checking after each digit keeps the magnitude within the limit before the next
        // multiplication, so it cannot wrap while maxMagnitude * 10 + 9 fits in 64 bits. With a
        // limit of 100, "250" is given up at its third digit.
        if (magnitude > maxMagnitude) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace ostrel

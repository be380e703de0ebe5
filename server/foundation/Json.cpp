/*
 * Parses, measures and prints JSON under the limit of kMaxJsonDepth levels. Both parse functions
 * share parseBounded, whose callback throws as a container opens too deep, so the excess is never
 * built. parsedNestingWithin applies the same limit to text without building a value, and
 * jsonDepth measures a value already in memory. Depth counts containers only: a scalar is 0 and
 * [[1]] is 2.
 */
#include "server/foundation/Json.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace ostrel {
namespace {

template <typename J>
typename J::parse_error tooDeep() {
    return J::parse_error::create(112, 0, "JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels",
                                  nullptr);
}

// The parse callback. `depth` counts the arrays and objects around the event, so the one that
// opens at depth kMaxJsonDepth would be level kMaxJsonDepth + 1.
template <typename J>
bool boundDepth(int depth, typename J::parse_event_t event, J&) {
    const bool opens = event == J::parse_event_t::object_start || event == J::parse_event_t::array_start;
    // The outermost container arrives with depth 0, so depth 127 opens level 128 and passes, while
    // depth 128 throws.
    if (opens && static_cast<size_t>(depth) >= kMaxJsonDepth) throw tooDeep<J>();
    // Returning false would make the parser drop the element from the result, so everything within
    // the limit answers true.
    return true;
}

template <typename J>
J parseBounded(std::string_view text, bool allowExceptions, bool ignoreComments) {
    try {
        return J::parse(text, boundDepth<J>, allowExceptions, ignoreComments);
    } catch (const typename J::parse_error&) {
        // Without exceptions the parser reports its own errors as a discarded value, so this
        // one came from the callback.
        if (allowExceptions) throw;
        // The same discarded value stands for malformed and for too deeply nested text, so a
        // caller needs only one is_discarded test.
        return J(J::value_t::discarded);
    }
}

// Reads the events only, stopping at the first level past the limit.
class NestingCounter : public nlohmann::json_sax<Json> {
public:
    bool tooDeep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Ends the parse without throwing and leaves `tooDeep` as it was, so malformed text is not
    // reported as too deep.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open() {
        // The flag is assigned anew at each opening, yet a true value lasts: returning false stops
        // the parser at once, so no later opening can reset it.
        tooDeep = ++depth_ > kMaxJsonDepth;
        return !tooDeep;
    }
    bool close() {
        --depth_;
        return true;
    }
    size_t depth_ = 0;
};

// Walks the value with a heap-allocated stack of pointers into `root`. The visiting order does not
// matter, since only the maximum is kept.
template <typename J>
size_t depthOf(const J& root) {
    std::vector<std::pair<const J*, size_t>> pending{{&root, 0}};
    size_t deepest = 0;
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        // `depth` is the number of containers around the value, so a container at depth 0 is
        // itself level 1.
        deepest = std::max(deepest, depth + 1);
        for (const J& child : *value) pending.push_back({&child, depth + 1});
    }
    return deepest;
}

}  // namespace

Json parseJson(std::string_view text, bool allowExceptions, bool ignoreComments) {
    return parseBounded<Json>(text, allowExceptions, ignoreComments);
}

OrderedJson parseOrderedJson(std::string_view text, bool allowExceptions, bool ignoreComments) {
    return parseBounded<OrderedJson>(text, allowExceptions, ignoreComments);
}

bool parsedNestingWithin(std::string_view text) {
    NestingCounter counter;
    // The parser's own result is ignored on purpose of the question asked: "[[1" is broken JSON
    // but nests only two levels, so the answer is true.
    Json::sax_parse(text, &counter, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/true);
    return !counter.tooDeep;
}

size_t jsonDepth(const Json& value) { return depthOf(value); }
size_t jsonDepth(const OrderedJson& value) { return depthOf(value); }

std::string dumpCompact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpCompact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace ostrel

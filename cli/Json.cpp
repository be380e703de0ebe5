#include "cli/Json.h"

#include <string>

namespace ostrel::cli {

nlohmann::json parseJson(std::string_view text) {
    using Json = nlohmann::json;
    // The depth handed to the callback counts the arrays and objects around the event.
    auto bound = [](int depth, Json::parse_event_t event, Json&) {
        bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && static_cast<size_t>(depth) >= kMaxJsonDepth)
            throw Json::parse_error::create(
                112, 0, "JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
        return true;
    };
    return Json::parse(text, bound, true, false);
}

}  // namespace ostrel::cli

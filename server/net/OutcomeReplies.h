// Domain outcomes (OutcomeError) turned into a route's error replies through one table per
// route. A row names an outcome kind with its status, error code and text; "%s" in the text
// stands for the outcome's detail (an id, a name or the text of the cause), put in as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/foundation/OutcomeError.h"
#include "server/net/HttpError.h"

namespace ostrel {

template <typename Kind>
struct OutcomeReply {
    Kind kind;
    int32_t status;
    const char* code;
    const char* text;
};

// `text` with its first "%s" replaced by `detail`.
std::string outcomeText(std::string_view text, const std::string& detail);

// The HttpError of the row for `kind`. A kind that the table does not name is 500
// "internal_error" with the detail.
template <typename Kind, size_t N>
HttpError outcomeError(const OutcomeReply<Kind> (&table)[N], Kind kind, const std::string& detail) {
    for (const OutcomeReply<Kind>& row : table) {
        if (row.kind == kind) return HttpError(row.status, row.code, outcomeText(row.text, detail));
    }
    return HttpError(500, "internal_error", detail);
}

// The HttpError of the row for the error's kind, with its detail.
template <typename Kind, size_t N>
HttpError outcomeError(const OutcomeReply<Kind> (&table)[N], const OutcomeError<Kind>& error) {
    return outcomeError(table, error.kind(), error.what());
}

// Runs `step`; an outcome of the table's kind that it throws leaves as the HttpError of its row.
template <typename Kind, size_t N, typename Step>
auto answerOutcomes(const OutcomeReply<Kind> (&table)[N], Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const OutcomeError<Kind>& e) {
        throw outcomeError(table, e);
    }
}

}  // namespace ostrel

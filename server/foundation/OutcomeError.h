// The exception that ends a domain operation with one of its outcomes: a kind, and as what()
// the outcome's detail. Each API turns the kinds into its replies through its own tables
// (server/net/OutcomeReplies.h); the domain never chooses a status.
#pragma once

#include <stdexcept>
#include <string>

namespace ostrel {

template <typename Kind>
class OutcomeError : public std::runtime_error {
public:
    OutcomeError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace ostrel

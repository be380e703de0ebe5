/*
 * Turns a management reply into terminal text and an exit code. printReply tries the error form,
 * then the success form, and otherwise prints the whole JSON. The member readers return a fallback
 * instead of throwing on a missing or mistyped member, so a reply of unexpected shape still
 * prints.
 */
#include "cli/Reply.h"

#include <cstdio>

#include "cli/TerminalText.h"

namespace ostrel::cli {

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(const std::string& text) {
    // Flushing standard output first keeps earlier buffered text ahead of the error when both
    // reach the same terminal.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}
void flushOut() { std::fflush(stdout); }
void printFailure(const std::exception& e) { err("Error: " + printable(e.what()) + "\n"); }

std::string textMember(const nlohmann::json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int64_t intMember(const nlohmann::json& object, const char* key, int64_t fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    // A float loses its fraction toward zero: 7.9 reads as 7.
    return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

const nlohmann::json& objectMember(const nlohmann::json& object, const char* key) {
    // Static, so the returned reference stays valid after the call. A reference to a found member
    // points into `object` instead and must not outlive it.
    static const nlohmann::json empty = nlohmann::json::object();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
}

bool printErrorReply(const nlohmann::json& reply) {
    // contains() comes first because operator[] on a const JSON object requires the key to exist.
    if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) return false;
    const nlohmann::json& error = reply["error"];
    std::string code = textMember(error, "code");
    if (code == "pending_approval") {
        std::string url = printable(textMember(objectMember(error, "auth"), "url"));
        err("\n[Ostrel Registration Required]\nOpen the URL below in a browser to register this Ostrel:\n\n" +
            (url.empty() ? std::string("(No URL received - check the server response)") : url) +
            "\n\nAfter registering, run `ostrel up` again.\n\n");
    } else {
        err("ERROR:\n\"code\"    : " + printable(code) + "\n\"message\" : " + printable(textMember(error, "message")) +
            "\n");
    }
    return true;
}

bool printSuccessReply(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("success") || !reply["success"].is_object()) return false;
    out("SUCCESS:\n\"message\": " + printable(textMember(reply["success"], "message")) + "\n");
    return true;
}

int printReply(const nlohmann::json& reply) {
    // Tested first, so a reply holding both an error and a success object counts as a failure.
    if (printErrorReply(reply)) return 1;
    if (printSuccessReply(reply)) return 0;
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default would throw.
    // printable() keeps newlines, so the indentation survives.
    out(printable(reply.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n");
    return 0;
}

}  // namespace ostrel::cli

// Printing of the management API's reply forms, and tolerant readers of reply members. Every
// text of a reply is printed through printable() (cli/TerminalText.h).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::cli {

// Member `key` of `object` when it is a text (or the fallback: absent, another type, or
// `object` not an object).
std::string textMember(const nlohmann::json& object, const char* key, const std::string& fallback = "");
int64_t intMember(const nlohmann::json& object, const char* key, int64_t fallback = 0);
// Member `key` when it is an object, else an empty object.
const nlohmann::json& objectMember(const nlohmann::json& object, const char* key);

// {"error":{...}}: prints the ERROR: block, or the registration block for
// "pending_approval", on standard error and returns true; false for any other reply.
bool printErrorReply(const nlohmann::json& reply);
// {"success":{...}}: prints "SUCCESS:" and the message on standard output.
bool printSuccessReply(const nlohmann::json& reply);
// 1 for an error reply, 0 for a success reply, 0 after printing any other reply whole
// (indented by two, members sorted, UTF-8 as is).
int printReply(const nlohmann::json& reply);

// Standard output and standard error as UTF-8 bytes.
void out(const std::string& text);
void err(const std::string& text);
void flushOut();
// "Error: " + the failure's text, escaped (it may quote a reply or a downloaded file's name),
// on standard error.
void printFailure(const std::exception& e);

}  // namespace ostrel::cli

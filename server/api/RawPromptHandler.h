// POST "/v1/nuvik/" + id + "/rawPromptStream": the prompt text tokenized as it is, generation
// started after what the context holds, and every generated token streamed back as
// server-sent events, grouped so that each event's text is whole UTF-8.
//
// Events (compact JSON, sorted keys), then "data: [DONE]" and the last chunk:
//   token  {"hasEog","hasSpecial","text","tokenIds"}
//   token  {"hasEog","hasSpecial","incomplete":true,"text":"","textHex","tokenIds"} (bytes
//          that are not whole UTF-8: a run that ended inside a character, or a run that no
//          later token can complete, which is sent at once)
//   done   {"elapsed_ms","tokenCount"}
//   error  {"message"}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/engines/EngineRecords.h"
#include "server/foundation/Json.h"
#include "server/net/HttpMessages.h"
#include "server/net/HttpRequestHandler.h"

namespace ostrel {

void handleRawPromptStream(HttpRequestHandler& connection, const Request& request, Response& response,
                           const std::string& nuvikId);

// A piece as a log line shows it: whole UTF-8 with line feed, carriage return and tab written
// as "\n", "\r" and "\t"; anything else as "hex:" and two lower-case hex digits per byte.
std::string tokenPieceForLog(const std::string& piece);

// The tokens received since the last "token" event.
class RawTokenRun {
public:
    void add(const RawToken& token);
    bool empty() const { return ids_.empty(); }
    // The text is whole UTF-8, so the run can be sent.
    bool complete() const;
    // The text holds bytes that no later piece can turn into UTF-8 (more than an unfinished
    // last character), so waiting for more tokens is pointless.
    bool broken() const;
    void clear();

    // The data of a "token" event.
    Json event() const;
    // The data of the last event of a run that ended inside a character.
    Json incompleteEvent() const;

    const std::vector<int32_t>& ids() const { return ids_; }
    const std::string& text() const { return text_; }

private:
    std::vector<int32_t> ids_;
    std::string text_;
    bool hasSpecial_ = false;
    bool hasEog_ = false;
};

}  // namespace ostrel

// File blocks of chat messages and choice queries: documents and images that were uploaded to
// the instance's file store, resolved into prompt text and image bytes.
//
// Block forms (objects in a message's "content" array, or a choice query):
//   text     {"type":"text","text":...}
//   document {"type":"document","source":{"type":"file","file":REF}}
//   image    {"type":"image","source":{"type":"file","file":REF}}
// REF is a stored file's name, optionally preceded by "files/".
//
// Every failure is an HttpError (400, 404 or 500), which the endpoints answer as a JSON error. Values of an
// unexpected JSON type met while reading raise the JSON library's type error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/foundation/Json.h"
#include "server/net/HttpError.h"

namespace ostrel {

class Nuvik;
class NuvikEngine;

// The text that stands for one image in a prompt; the n-th marker is the n-th image.
inline constexpr const char* kMediaMarker = "<__media__>";
// The largest document, in bytes (reported as 256 KB).
inline constexpr size_t kMaxDocumentBytes = 262144;

// What a converted chat history holds besides its rewritten blocks.
struct ConvertedBlocks {
    // The bytes of every image block, in prompt order.
    std::vector<std::vector<uint8_t>> images;
    // The text of every document block, as inserted (the reference names the file).
    struct Document {
        std::string ref;
        std::string text;
    };
    std::vector<Document> documents;
};

// Checks and rewrites a chat history in place: string contents and text blocks must not hold
// the media marker; document blocks become text blocks with documentBlockText; image blocks
// (user messages only, at most the instance's "limits"."maxImages", default 4, and only on a
// model with a vision projector) become the marker text and their bytes are appended to
// `images`.
void convertMessageBlocks(Nuvik& instance, Json& messages, std::vector<std::vector<uint8_t>>& images);
// The same, recording the inserted document texts as well.
void convertMessageBlocks(Nuvik& instance, Json& messages, ConvertedBlocks& converted);

// With images the engine reads the whole prompt for control tokens and image markers, so a
// document's text, which must stay plain text, may hold neither: throws 400 "bad_request" for
// the first document that does.
void requirePlainDocumentsWithImages(NuvikEngine& engine, const ConvertedBlocks& converted);

// A query of document blocks and text blocks (at least one file block) becomes one JSON
// string, the parts joined by a blank line; a single file block becomes its document text;
// anything else is returned unchanged.
Json resolveQueryBlocks(Nuvik& instance, const Json& query);

// "[첨부 파일: NAME]\n" + the file's text + "\n[첨부 끝]": a UTF-8 text file (text/* or JSON)
// of at most kMaxDocumentBytes.
std::string documentBlockText(Nuvik& instance, const Json& block);
// The bytes of a PNG or JPEG file.
std::vector<uint8_t> imageBlockBytes(Nuvik& instance, const Json& block);

// A "document" or "image" block whose "source" is {"type":"file",...}.
bool isFileBlock(const Json& block);
// Throws 400 "bad_request" when the text holds the media marker.
void rejectReservedMarker(const std::string& text);
// "files/" + name.
std::string toFileRef(const std::string& name);

}  // namespace ostrel

/*
 * Turns file blocks in messages and queries into text the model can read, and collects image bytes
 * beside it. convertMessageBlocks rewrites messages in place, while resolveQueryBlocks builds one
 * string from a query; both get document text from documentBlockText and count it against the
 * context's byte limit. Images are replaced by a marker text and stored in the same order, so
 * markers and images must match one to one. Refusals are thrown as HttpErrors, and
 * requirePlainDocumentsWithImages covers the documents that accompany images.
 */
#include "server/api/ContentBlocks.h"

#include <utility>

#include "server/engines/FileStore.h"
#include "server/engines/ModelCapabilities.h"
#include "server/engines/NuvikEngine.h"
#include "server/engines/PromptBudget.h"
#include "server/foundation/Text.h"
#include "server/foundation/Utf8.h"
#include "server/instances/Nuvik.h"
#include "server/net/RouteHelpers.h"

namespace ostrel {
namespace {

HttpError badRequest(const std::string& message) {
    return HttpError(400, "bad_request", message);
}

// Document texts of one request may add up to at most what the instance's context could hold;
// past it the request gets the answer of a prompt that does not fit.
void requireDocumentsWithin(const Nuvik& instance, size_t totalBytes) {
    try {
        // The limit follows from the instance's context size, and the exception is translated so
        // that callers deal with HttpErrors alone.
        requirePromptWithin(totalBytes, promptByteLimit(instance.config()->contextConfig.nCtx));
    } catch (const NuvikException& e) {
        throw HttpError(500, "internal_error", e.message);
    }
}

// The "file" of the block's "source" (empty when absent).
std::string fileReference(const Json& block) {
    auto source = block.find("source");
    if (source == block.end() || !source->is_object()) return {};
    return source->value("file", std::string());
}

// Reads a stored file, mapping the store's failures to block errors.
template <class Bytes, class Reader>
Bytes readStored(const std::string& ref, Reader read) {
    try {
        // Failures of the store become a 404 for a missing file and a 500 for the rest; other
        // exception types pass through unchanged.
        return read();
    } catch (const FileStoreException& e) {
        if (e.kind == FileStoreException::kNotFound) throw HttpError(404, "file_not_found", "file not found: " + ref);
        throw HttpError(500, "internal_error", e.what());
    }
}

// An object whose "type" is the string `type`.
bool typeIs(const Json& block, const char* type) {
    if (!block.is_object()) return false;
    auto it = block.find("type");
    return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Stricter than typeIs: the "text" member must also be a string, which lets callers take a string
// reference to it.
bool isTextBlock(const Json& block) {
    if (!typeIs(block, "text")) return false;
    auto text = block.find("text");
    return text != block.end() && text->is_string();
}

std::string blockType(const Json& block) {
    return block.value("type", std::string());
}

Json textBlock(std::string text) {
    return Json{{"type", "text"}, {"text", std::move(text)}};
}

}  // namespace

bool isFileBlock(const Json& block) {
    if (!block.is_object()) return false;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) return false;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind != "document" && kind != "image") return false;
    auto source = block.find("source");
    if (source == block.end() || !source->is_object()) return false;
    auto sourceType = source->find("type");
    // A source without a "type" does not count as a file, so such a block is left as it is instead
    // of being refused.
    if (sourceType == source->end()) return false;  // default "" is not "file"
    return sourceType->is_string() && sourceType->get_ref<const std::string&>() == "file";
}

void rejectReservedMarker(const std::string& text) {
    // Markers stand for images by position. One typed into ordinary text would be taken for an
    // image slot and shift the pairing of the images after it.
    if (text.find(kMediaMarker) != std::string::npos) {
        throw badRequest(std::string("text must not contain the reserved marker ") + kMediaMarker);
    }
}

std::string toFileRef(const std::string& name) {
    return "files/" + name;
}

std::string documentBlockText(Nuvik& instance, const Json& block) {
    const std::string type = blockType(block);
    const std::string ref = fileReference(block);
    const std::string name = stripFilesPrefix(ref);
    // isFileBlock accepts images too, so resolveQueryBlocks can bring one here; the message points
    // to the place where they work.
    if (type == "image") {
        throw badRequest("image blocks are not supported here (use them in /messages with a vision model): " + ref);
    }
    // The name is checked before it reaches the store, and the type before the file is read, so a
    // refused reference costs no file access.
    if (!isValidFileName(name)) throw badRequest("invalid file reference: " + ref);
    const std::string mime = mimeForName(name);
    if (!startsWith(mime, "text/") && mime != "application/json") {
        throw badRequest("document blocks support text files only (txt/md/csv/json): " + ref + " (" + mime + ")");
    }
    const std::string text = readStored<std::string>(ref, [&] { return instance.fileStore().read(name); });
    // The limit applies to the bytes of the file itself, without the frame lines added below.
    if (text.size() > kMaxDocumentBytes) {
        throw badRequest("document is too large (max " + std::to_string(kMaxDocumentBytes / 1024) + "KB): " + ref);
    }
    if (!isValidUtf8(text)) throw badRequest("not UTF-8 text: " + ref);
    // The frame tells the model the file's name and where its text ends, so that the document
    // stays apart from the surrounding message. Its bytes count toward the request's total.
    return "[첨부 파일: " + name + "]\n" + text + "\n[첨부 끝]";
}

std::vector<uint8_t> imageBlockBytes(Nuvik& instance, const Json& block) {
    const std::string ref = fileReference(block);
    const std::string name = stripFilesPrefix(ref);
    if (!isValidFileName(name)) throw badRequest("invalid file reference: " + ref);
    const std::string mime = mimeForName(name);
    // The type is derived from the file name, so a picture stored under another extension is
    // refused.
    if (mime != "image/png" && mime != "image/jpeg") {
        throw badRequest("image blocks support PNG and JPEG only: " + ref + " (" + mime + ")");
    }
    return readStored<std::vector<uint8_t>>(ref, [&] { return instance.fileStore().readBytes(name); });
}

void convertMessageBlocks(Nuvik& instance, Json& messages, ConvertedBlocks& converted) {
    // Holding the shared pointer keeps the configuration alive for the `load` reference during the
    // whole conversion.
    const std::shared_ptr<const NuvikConfig> config = instance.config();
    const ModelLoadConfig& load = config->modelLoadConfig;
    const bool imageInput = hasVisionEncoder(load.modelProperties, load.nuvikProperties);
    const int32_t maxImages = readLimit(load.nuvikProperties, "maxImages", 4);
    size_t documentBytes = 0;

    // Messages or blocks of an unexpected shape are skipped, not refused. Conversion happens in
    // place, so when a later block throws, the earlier ones have already been replaced.
    for (Json& message : messages) {
        if (!message.is_object()) continue;
        auto content = message.find("content");
        if (content == message.end()) continue;
        if (content->is_string()) {
            rejectReservedMarker(content->get_ref<const std::string&>());
            continue;
        }
        if (!content->is_array()) continue;
        const std::string role = message.value("role", std::string());
        for (Json& block : *content) {
            if (isTextBlock(block)) {
                rejectReservedMarker(block["text"].get_ref<const std::string&>());
            } else if (isFileBlock(block) && blockType(block) == "document") {
                std::string text = documentBlockText(instance, block);
                // The total runs across the messages of the request: two documents that fit alone
                // are still refused if their sum exceeds the limit.
                documentBytes += text.size();
                requireDocumentsWithin(instance, documentBytes);
                // The reference is read and the text copied before the next line overwrites the
                // block and moves the text away.
                converted.documents.push_back({fileReference(block), text});
                block = textBlock(std::move(text));
            } else if (isFileBlock(block) && blockType(block) == "image") {
                if (!imageInput) {
                    throw badRequest(isMultimodal(load.nuvikProperties)
                                         ? "this Nuvik does not accept image input (the model has no vision encoder: "
                                           "files.mmproj)"
                                         : "image input is disabled for this Nuvik (multimodal: false)");
                }
                if (role != "user") throw badRequest("image blocks are allowed only in user messages");
                // The count includes images that were in the list on entry. With a limit of 4 and
                // 3 already present, one more is accepted and the next is refused.
                if (static_cast<int64_t>(converted.images.size()) >= maxImages) {
                    throw badRequest("too many images in one request (max " + std::to_string(maxImages) + ")");
                }
                // The bytes must be fetched first, as the replacement below discards the block's
                // file reference. Adding one image per marker keeps the two sequences aligned.
                converted.images.push_back(imageBlockBytes(instance, block));
                block = textBlock(kMediaMarker);
            }
        }
    }
}

void convertMessageBlocks(Nuvik& instance, Json& messages, std::vector<std::vector<uint8_t>>& images) {
    ConvertedBlocks converted;
    // The images are lent to the conversion and handed back on both paths, so after an exception
    // the caller still has its list, including images added before the failure. The collected
    // documents are dropped.
    converted.images = std::move(images);
    try {
        convertMessageBlocks(instance, messages, converted);
    } catch (...) {
        images = std::move(converted.images);
        throw;
    }
    images = std::move(converted.images);
}

void requirePlainDocumentsWithImages(NuvikEngine& engine, const ConvertedBlocks& converted) {
    for (const ConvertedBlocks::Document& document : converted.documents) {
        const bool marker = document.text.find(kMediaMarker) != std::string::npos;
        // The two tokenizations differ in their last argument alone. Unequal results mean that the
        // text contains spellings of control tokens; the marker test comes first and saves both
        // calls when it matches.
        if (marker || engine.tokenizeText(document.text, false, true) != engine.tokenizeText(document.text, false, false)) {
            throw badRequest("a document sent with images must not contain control-token texts or the marker " +
                             std::string(kMediaMarker) + ": " + document.ref);
        }
    }
}

Json resolveQueryBlocks(Nuvik& instance, const Json& query) {
    if (isFileBlock(query)) return Json(documentBlockText(instance, query));
    if (!query.is_array() || query.empty()) return query;
    bool anyFile = false;
    for (const Json& element : query) {
        if (isFileBlock(element)) {
            anyFile = true;
        } else if (!(typeIs(element, "text") && element.contains("text"))) {
            // One element that is neither a file nor a text block makes the array ordinary data,
            // returned unchanged. The first loop settles this before a file is read.
            return query;
        }
    }
    // An array of text blocks alone also keeps its original form, so a string result for an array
    // tells the caller that files were resolved.
    if (!anyFile) return query;
    std::string result;
    for (const Json& element : query) {
        // A blank line separates the parts: "Compare" followed by a file gives "Compare", an empty
        // line and the framed document. Nothing is put before the first part.
        if (!result.empty()) result += "\n\n";
        if (isFileBlock(element)) {
            result += documentBlockText(instance, element);
        } else {
            result += element["text"].get<std::string>();
        }
        // The size checked is that of the joined text, so text blocks and separators count as
        // well, and the loop stops before it reads further files.
        requireDocumentsWithin(instance, result.size());
    }
    return Json(result);
}

}  // namespace ostrel

/*
 * Reads, patches, checks and writes in that order, so that a refused document never reaches the
 * writer, and gives read and write failures different types for the caller to tell apart.
 */
#include "server/foundation/MergePatchFile.h"

#include <optional>
#include <string>

#include "server/foundation/Files.h"

namespace ostrel {

Json mergePatchJsonFile(const std::filesystem::path& path, const Json& patch,
                        const std::function<void(const Json& patched)>& check) {
    Json document = Json::object();
    try {
        if (std::optional<std::string> text = readFileIfExists(path.string())) document = parseJson(*text);
    } catch (const std::exception& e) {
        throw JsonFileReadError(e.what());
    }
    document.merge_patch(patch);
    if (check) check(document);
    try {
        writeJsonFile(path, document);
    } catch (const JsonTooDeepToStore&) {
        // Caught ahead of the general handler so that it keeps its type.
        throw;
    } catch (const std::exception& e) {
        throw JsonFileWriteError(e.what());
    }
    return document;
}

}  // namespace ostrel

/*
 * Builds the list of registered instances as JSON. handleListNuviks takes the manager's list and
 * has listEntry turn each instance into one object, using a single status read per instance. The
 * model size comes from the file system on each request.
 */
#include "server/api/InstanceListHandler.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "server/api/InstanceApiSupport.h"
#include "server/engines/ModelCapabilities.h"
#include "server/instances/NuvikManager.h"

namespace ostrel {

int64_t modelFileSize(const std::string& modelPath) {
    if (modelPath.empty()) return 0;
    std::error_code ec;
    // Going through u8string makes the path be read as UTF-8 on platforms whose narrow encoding is
    // another one, such as Windows.
    const auto path = std::filesystem::path(std::u8string(modelPath.begin(), modelPath.end()));
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // The file may vanish after the check above; without this test the error value of file_size
    // would become -1.
    return ec ? 0 : static_cast<int64_t>(size);
}

namespace {

Json listEntry(Nuvik& nuvik) {
    // One snapshot feeds the whole entry, and config refers into it, so the snapshot must outlive
    // the entry's construction.
    const NuvikStatus status = nuvik.status();
    const NuvikConfig& config = status.config;
    const bool busy = status.loaded && status.busy;
    const ModelLoadConfig& load = config.modelLoadConfig;
    Json entry;
    entry["capabilities"] = buildCapabilities(config.familyType, load.modelProperties, load.nuvikProperties);
    entry["contextSize"] = config.contextConfig.nCtx;
    entry["description"] = config.description;
    entry["modelName"] = config.modelName;
    entry["modelSizeBytes"] = modelFileSize(config.modelPath);
    entry["name"] = config.name;
    entry["nuvikId"] = config.nuvikId;
    entry["status"] = busy ? "busy" : "ready";
    return entry;
}

}  // namespace

void handleListNuviks(HttpRequestHandler& connection, const Request& request, Response& response) {
    std::vector<std::shared_ptr<Nuvik>> instances;
    // Without a manager the reply is an empty array, not an error.
    if (nuvikManager) instances = nuvikManager->list();
    Json entries = Json::array();
    for (const std::shared_ptr<Nuvik>& nuvik : instances) entries.push_back(listEntry(*nuvik));
    Json reply;
    reply["nuvikes"] = std::move(entries);
    sendJsonReply(connection, response, 200, reply);
}

}  // namespace ostrel

/*
 * Describes one model file as a FileTransfer and runs it through fetchToFile, with callbacks that
 * publish progress, pass on a stop request and hash the bytes as they arrive. The callbacks hold
 * references to this call's parameters and locals, so they must not be used after it returns.
 */
#include "server/models/DownloadTransfers.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/foundation/ServerSettings.h"
#include "server/foundation/Sha256.h"
#include "server/models/DownloadState.h"
#include "server/outbound/HttpsClient.h"

namespace ostrel {

ModelFileResult downloadModelFile(const std::string& url, const std::string& token, const std::string& localPath,
                                  const std::string& modelId, int64_t fileSize, int64_t startOffset,
                                  int64_t bytesBefore, int64_t totalBytes, bool digest) {
    FileTransfer transfer;
    transfer.url = url;
    transfer.token = token;
    transfer.localPath = localPath;
    transfer.startOffset = startOffset;
    transfer.label = modelId;
    if (fileSize > 0) transfer.maxFileBytes = fileSize;
    transfer.timeouts = settingsSnapshot().httpsTimeouts;
    transfer.onProgress = [&](const TransferProgress& progress) {
        bool stop = false;
        modelDownloads().update(modelId, [&](DownloadState& state) {
            // With 1000 bytes from earlier files, 500 of this one and a total of 2000, the record
            // shows 1500 bytes and 75 percent.
            state.bytesDownloaded = bytesBefore + progress.fileBytes;
            const int64_t base = totalBytes > 0 ? totalBytes : fileSize;
            if (base > 0)
                state.progressPercent = static_cast<double>(state.bytesDownloaded) / static_cast<double>(base) * 100.0;
            // Counts just the bytes of this transfer, so a resumed start does not inflate the
            // rate: 5000 bytes in 2000 ms give 2500. The test avoids a division by zero.
            if (progress.elapsedMs > 0) state.speedBytesPerSec = progress.written * 1000 / progress.elapsedMs;
            stop = state.stopRequested;
        });
        return stop;
    };
    std::optional<Sha256Stream> hasher;
    if (digest) {
        hasher.emplace();
        // When the reply continues the partial file, its first startOffset bytes are hashed from
        // disk; when it starts over, the hash starts empty. Either way the digest covers the whole
        // file.
        transfer.onStart = [&](bool appending) {
            hasher->reset();
            if (appending) hasher->updateFromFile(localPath, startOffset);
        };
        transfer.onBody = [&](std::string_view piece) { hasher->update(piece); };
    }
    const TransferResult received = fetchToFile(transfer);
    ModelFileResult result;
    result.contentLength = received.contentLength;
    result.written = received.written;
    if (hasher) result.sha256 = hasher->finishHex();
    return result;
}

}  // namespace ostrel

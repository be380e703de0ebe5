// The model-file form of the HTTPS client (resumable, stoppable), publishing into the model
// download records.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// Downloads one model file to localPath (fetchToFile). After every read, the record of modelId
// in modelDownloads() (when there is one) gets bytesDownloaded = bytesBefore + the file's
// bytes on disk, progressPercent against totalBytes (else fileSize, when positive) and the
// average speed of this transfer; its stopRequested stops the transfer with TransferCancelled.
// Without a record nothing is published and nothing can stop it. A positive fileSize bounds
// the file: a reply that would pass it throws TransferTooLarge. Throws std::runtime_error on
// failure (HttpStatusError for a refused status); the partial file stays.
// With `digest`, the SHA-256 of the whole file is computed while the bytes arrive (a kept
// start is read from disk first) and returned in `sha256`.
struct ModelFileResult {
    int64_t contentLength = -1;  // of the reply; -1 when it had none
    int64_t written = 0;         // body bytes received
    std::string sha256;          // lowercase hex, only with `digest`
};
ModelFileResult downloadModelFile(const std::string& url, const std::string& token, const std::string& localPath,
                                  const std::string& modelId, int64_t fileSize, int64_t startOffset,
                                  int64_t bytesBefore, int64_t totalBytes, bool digest = false);

}  // namespace ostrel

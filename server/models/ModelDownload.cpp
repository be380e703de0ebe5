/*
 * Carries out one download on its job thread: the files are fetched one after another, resumed
 * from what is on disk and checked by size and digest, then the properties are written and the
 * model is marked as downloaded. Outcomes travel as exceptions to run(), which turns them into a
 * paused, cancelled or failed end. The record in modelDownloads() carries progress out and stop
 * requests in. File work and registry changes come before the final status, because that status
 * allows the model's next start.
 */
#include "server/models/ModelDownload.h"

#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "server/engines/FileStore.h"
#include "server/foundation/Clock.h"
#include "server/foundation/Logger.h"
#include "server/foundation/PathComponent.h"
#include "server/foundation/Sha256.h"
#include "server/models/DownloadState.h"
#include "server/models/DownloadTransfers.h"
#include "server/models/ModelLibrary.h"
#include "server/outbound/HttpsClient.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr int kRangeNotSatisfiable = 416;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

void setDownloadingFlag(const std::string& modelId, bool downloading) {
    try {
        modelLibrary().setDownloading(modelId, downloading);
    } catch (const std::exception&) {
        // The flag is advisory: recovery at start-up and the next start both cope without it.
    }
}

void setStatus(const std::string& modelId, JobStatus status) {
    modelDownloads().update(modelId, [&](DownloadState& state) { state.status = status; });
}

// Without a record the answer is false, so the stop is handled as a pause and the files are kept.
bool cancelRequested(const std::string& modelId) {
    const std::optional<DownloadState> state = modelDownloads().find(modelId);
    return state && state->cancelRequested;
}

// Size of the file on disk; 0 when it is missing or its size cannot be read. A failing
// existence test throws.
int64_t sizeOnDisk(const std::string& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) throw std::runtime_error("cannot inspect " + path + ": " + ec.message());
    if (!exists) return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

// Unlike sizeOnDisk, a missing file is an error here: after a fetch or a skip the file has to
// exist, and a silent 0 could pass for the size of a file whose size was not declared.
int64_t sizeAfterFetch(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error("cannot read the size of " + path + ": " + ec.message());
    return static_cast<int64_t>(size);
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::string sizeMismatch(const std::string& path, int64_t expected, int64_t actual) {
    return "파일 크기 불일치: " + fileNameOf(path) + " (expected=" + std::to_string(expected) +
           " actual=" + std::to_string(actual) + ")";
}

// Stops the worker after finishStoppedDownload has ended the download.
struct DownloadEnded {};

// One run of downloadModelWorker.
class ModelDownloadRun {
public:
    // The loop reads the members, since the parameters have already been moved from. paths_ gets
    // the whole list at once, so a cancel during the first file also covers partial files of later
    // ones.
    ModelDownloadRun(std::string modelId, std::vector<DownloadFile> files, Json params)
        : modelId_(std::move(modelId)), files_(std::move(files)), params_(std::move(params)) {
        for (const DownloadFile& file : files_) {
            totalBytes_ += file.fileSize;
            paths_.push_back(file.localPath);
        }
    }

    void run() {
        setDownloadingFlag(modelId_, true);
        // A stop request has its own handler ahead of std::exception, so it is not recorded as a
        // failure. DownloadEnded needs no action because fail() has already finished the download.
        try {
            for (size_t i = 0; i < files_.size(); ++i) fetchAndCheck(files_[i], i + 1);
            complete();
        } catch (const DownloadEnded&) {
        } catch (const TransferCancelled&) {
            stopOnRequest();
        } catch (const std::exception& e) {
            stopOnError(e.what());
        } catch (...) {
            stopOnError("unknown error");
        }
    }

private:
    // Finishes the download with its exact status, then unwinds to run(). Throwing a type that is
    // not a std::exception keeps the general handler from replacing, say, VerifyFailed with
    // Failed.
    void fail(JobStatus status, const std::string& message, const std::vector<std::string>& paths) {
        finishStoppedDownload(modelId_, status, message, paths);
        throw DownloadEnded{};
    }

    // A stop asked for by a cancel (the files go) or a pause (they stay).
    void stopOnRequest() {
        // A cancel deletes the files already completed as well as the partial one.
        if (cancelRequested(modelId_)) finishStoppedDownload(modelId_, JobStatus::Cancelled, "", paths_);
        else finishStoppedDownload(modelId_, JobStatus::Paused, "", {});
    }

    // No path is passed, so partial files stay and the next start can resume them.
    void stopOnError(const std::string& text) { finishStoppedDownload(modelId_, JobStatus::Failed, text, {}); }

    // Settles where to begin, fetches if needed, then checks size and digest. For a declared size
    // of 1000, 400 bytes on disk resume at 400, 1000 skip the fetch but not the digest check, and
    // 1200 are deleted and fetched from 0.
    void fetchAndCheck(const DownloadFile& file, size_t index) {
        const std::string& path = file.localPath;
        if (path.empty() || !isValidFileName(fileNameOf(path)) || !isStoreEntryName(fileNameOf(path)))
            throw std::runtime_error("invalid file name in the download list: " + path);
        int64_t startOffset = sizeOnDisk(path);
        if (file.fileSize > 0 && startOffset > file.fileSize) {
            removeQuietly(path);
            startOffset = 0;
        }
        // A missing or malformed digest does not refuse the file. It is accepted on its size
        // checks, and its name is kept for the message of the completed record.
        const bool checkDigest = isSha256Hex(file.sha256);
        const std::string expectedDigest = lowerCase(file.sha256);
        if (!checkDigest) {
            logLine(LogLevel::Warn, "%s SHA-256 이 없거나 형식이 잘못되어 검증하지 못함: %s (sha256=\"%s\")",
                    kDownloadLogTag, path.c_str(), file.sha256.c_str());
            unverified_.push_back(fileNameOf(path));
        }

        std::string digest;
        // A matching size only saves the transfer. digest stays empty here, so the check further
        // down hashes the file from disk.
        bool complete = file.fileSize > 0 && startOffset == file.fileSize;
        // Without a declared size a finished file (say, before a restart) is known by its digest.
        if (!complete && file.fileSize <= 0 && startOffset > 0 && checkDigest) {
            setStatus(modelId_, JobStatus::Verifying);
            digest = sha256File(path);
            complete = digest == expectedDigest;
            // Cleared so that the digest of the partial file is not compared in place of the one
            // computed by the coming fetch.
            if (!complete) digest.clear();
        }

        std::optional<ModelFileResult> fetched;
        if (complete) {
            logLine(LogLevel::Info, "%s 다운로드 건너뜀(이미 완료) [%zu/%zu]: %s", kDownloadLogTag, index,
                    files_.size(), path.c_str());
        } else {
            try {
                // A reply that passes the declared size is handled here and not in run(), because
                // the file has to be deleted: its bytes cannot belong to the expected file.
                fetched = fetch(file, index, startOffset, checkDigest);
            } catch (const TransferTooLarge& e) {
                fail(JobStatus::Failed, sizeMismatch(path, file.fileSize, e.reached), {path});
            }
        }

        // Measured for skipped files too, so both ways go through the same checks.
        const int64_t size = sizeAfterFetch(path);
        if (file.fileSize > 0 && size != file.fileSize) fail(JobStatus::Failed, sizeMismatch(path, file.fileSize, size), {path});
        // Without a declared size the reply's Content-Length is the measure, if there was one. The
        // message rebuilds the full size: 500 bytes on disk, of which 300 were received out of 400
        // announced, give 500 - 300 + 400 = 600 expected.
        if (file.fileSize <= 0 && fetched && fetched->contentLength >= 0 && fetched->written != fetched->contentLength)
            fail(JobStatus::Failed, sizeMismatch(path, size - fetched->written + fetched->contentLength, size), {path});

        if (checkDigest) {
            setStatus(modelId_, JobStatus::Verifying);
            // The digest comes from the cheapest source: the one computed above for a file of
            // undeclared size, else the one hashed during the transfer, else a read of the skipped
            // file.
            if (digest.empty()) digest = fetched ? fetched->sha256 : sha256File(path);
            // Only this file is deleted. Files finished earlier stay, and a later start can skip
            // those whose size or digest shows them to be whole.
            if (digest != expectedDigest) fail(JobStatus::VerifyFailed, "SHA256 불일치: " + fileNameOf(path), {path});
        }
        // Becomes bytesBefore of the next file, so it may grow only after this one has passed its
        // checks.
        doneBytes_ += file.fileSize > 0 ? file.fileSize : size;
    }

    // Sets the status back to Downloading, since the check of an earlier file may have left it at
    // Verifying. A 416 leads to one new attempt, and only for a resumed file of undeclared size;
    // other refusals pass to run() and leave the partial file in place.
    ModelFileResult fetch(const DownloadFile& file, size_t index, int64_t startOffset, bool digest) {
        setStatus(modelId_, JobStatus::Downloading);
        logLine(LogLevel::Info, "%s 다운로드 시작 [%zu/%zu]: %s (startOffset=%lld)", kDownloadLogTag, index,
                files_.size(), file.localPath.c_str(), static_cast<long long>(startOffset));
        try {
            return downloadModelFile(file.url, "", file.localPath, modelId_, file.fileSize, startOffset, doneBytes_,
                                     totalBytes_, digest);
        } catch (const HttpStatusError& e) {
            // A file of unknown size may already be whole: the server has nothing past it. Its
            // bytes cannot be trusted without a check, so it is fetched again from byte 0.
            if (e.status != kRangeNotSatisfiable || startOffset <= 0 || file.fileSize > 0) throw;
            logLine(LogLevel::Warn, "%s 이어받기 범위 거절(416) — 처음부터 재다운로드: %s", kDownloadLogTag,
                    file.localPath.c_str());
            // The old bytes go first, so the second attempt starts at offset 0 with no leftover
            // file. An error in this attempt leaves the function, so there is no loop.
            removeQuietly(file.localPath);
            return downloadModelFile(file.url, "", file.localPath, modelId_, file.fileSize, 0, doneBytes_,
                                     totalBytes_, digest);
        }
    }

    // The registry is updated before the record, so a reader who sees Completed can rely on the
    // model being marked as downloaded.
    void complete() {
        writeProperties();
        // A missing registry entry is thrown inside the try so that it ends like a failed write:
        // status Failed, with the files kept.
        try {
            if (!modelLibrary().markDownloaded(modelId_, nowIsoUtc()))
                throw std::runtime_error("the model has no entry in models.json");
        } catch (const std::exception& e) {
            fail(JobStatus::Failed, std::string("models.json 갱신 실패: ") + e.what(), {});
        }
        const std::string unverified = unverifiedMessage();
        modelDownloads().update(modelId_, [&](DownloadState& state) {
            state.status = JobStatus::Completed;
            // Set outright, because skipped files publish no progress and a total of 0 gives no
            // percentage to reach.
            state.progressPercent = 100;
            state.speedBytesPerSec = 0;
            // So a Completed record can carry a message too: the list of files accepted without a
            // digest.
            state.errorMessage = unverified;
        });
        logLine(LogLevel::Info, "%s 다운로드 완료: %s (파일 %zu개, %lld bytes)", kDownloadLogTag, modelId_.c_str(),
                files_.size(), static_cast<long long>(totalBytes_));
    }

    std::string unverifiedMessage() const {
        if (unverified_.empty()) return "";
        std::string text = "not verified (no valid SHA-256 in the catalog): ";
        for (size_t i = 0; i < unverified_.size(); ++i) text += (i ? ", " : "") + unverified_[i];
        return text;
    }

    // Builds the map from role to file name for models of several files, unless the params bring
    // their own. Roles "a" and "b" for x.gguf and y.gguf give {"a": "x.gguf", "b": "y.gguf"}; if
    // two files share a role, the later one wins.
    void addRoleMap() {
        if (files_.size() < 2 || (params_.is_object() && params_.contains("files"))) return;
        Json roles = Json::object();
        for (const DownloadFile& file : files_)
            if (!file.role.empty()) roles[file.role] = fileNameOf(file.localPath);
        if (roles.empty()) {
            logLine(LogLevel::Warn,
                    "%s 다중 파일 모델인데 역할 정보가 없습니다 (params.files / files[].role): %s — properties.json "
                    "의 files 맵을 직접 채워야 로드할 수 있습니다",
                    kDownloadLogTag, modelId_.c_str());
            return;
        }
        // Null or other non-object params would not accept a named member, so an object takes
        // their place.
        if (!params_.is_object()) params_ = Json::object();
        params_["files"] = roles;
    }

    // The role map comes first because it can turn empty params into something worth writing.
    // Params that are still null or empty are not written, and a failed write is only logged, so
    // the download can still complete.
    void writeProperties() {
        addRoleMap();
        if (params_.is_null() || ((params_.is_object() || params_.is_array()) && params_.empty())) return;
        try {
            // The first file gives the folder; startPreparedDownload joins the files of a download
            // to one and the same folder.
            modelLibrary().replaceProperties(fs::path(files_.front().localPath).parent_path().string(), params_);
        } catch (const std::exception& e) {
            logLine(LogLevel::Warn, "%s properties.json 저장 실패: %s", kDownloadLogTag, e.what());
            return;
        }
        logLine(LogLevel::Info, "%s 모델 properties.json 저장: %s", kDownloadLogTag, modelId_.c_str());
    }

    std::string modelId_;
    std::vector<DownloadFile> files_;
    Json params_;
    // What a cancel deletes.
    std::vector<std::string> paths_;
    std::vector<std::string> unverified_;
    int64_t totalBytes_ = 0;
    // Bytes of the files already finished in this run, without the one being fetched.
    int64_t doneBytes_ = 0;
};

}  // namespace

// Accepts upper and lower case, so the caller lowers the expected digest before comparing. An
// empty string fails the length test and counts as no digest.
bool isSha256Hex(const std::string& digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// run() turns download errors into a final status itself. This handler is for a standard exception
// thrown outside that, for example while a stopped download is being finished.
void downloadModelWorker(std::string modelId, std::vector<DownloadFile> files, Json params) {
    try {
        ModelDownloadRun(std::move(modelId), std::move(files), std::move(params)).run();
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "%s 다운로드 작업 오류: %s", kDownloadLogTag, e.what());
    }
}

// Ends a download that did not complete. An empty path list means that the partial files are kept
// for a resume.
void finishStoppedDownload(const std::string& modelId, JobStatus status, const std::string& message,
                           const std::vector<std::string>& pathsToDelete) {
    for (const std::string& path : pathsToDelete) {
        std::error_code ec;
        // A path that is missing or cannot be examined is passed over, so one bad path does not
        // keep the others from being deleted.
        if (!fs::exists(path, ec)) continue;
        logLine(LogLevel::Info, "%s 다운로드 중단(%s) — 파일 삭제: %s", kDownloadLogTag, jobStatusWord(status),
                path.c_str());
        removeQuietly(path);
    }
    if (pathsToDelete.empty())
        logLine(LogLevel::Info, "%s 다운로드 중단(%s) — 이어받기용 파일 유지: %s", kDownloadLogTag,
                jobStatusWord(status), modelId.c_str());
    setDownloadingFlag(modelId, false);
    // Written after the deletions and the registry flag: once the status is no longer active, a
    // new start is accepted and could use the same paths.
    modelDownloads().update(modelId, [&](DownloadState& state) {
        state.status = status;
        state.errorMessage = message;
    });
    if (status == JobStatus::Failed)
        logLine(LogLevel::Error, "%s 다운로드 실패: %s — %s", kDownloadLogTag, modelId.c_str(), message.c_str());
    else
        logLine(LogLevel::Info, "%s 다운로드 %s: %s", kDownloadLogTag,
                status == JobStatus::Paused ? "일시정지" : "취소", modelId.c_str());
}

}  // namespace ostrel

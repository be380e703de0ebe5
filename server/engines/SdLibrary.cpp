/*
 * Finds the image-generation library beside the program, opens it and fills a record with its
 * function addresses. The steps run in a fixed order: build the path, test that the file exists,
 * open it, look up the functions, compare the revision, then check that no required function is
 * absent. Any of these can end the attempt with loaded still false and a logged error text in the
 * record; only a file-system failure of the existence test is thrown. The process-wide accessor
 * runs this sequence once and shares the resulting record.
 */
#include "server/engines/SdLibrary.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/DynamicLibrary.h"
#include "platform/ExecutablePath.h"
#include "server/foundation/Logger.h"
#include "server/foundation/Text.h"

namespace ostrel {

namespace {

// Whether anything exists at `path`. A missing entry, a missing folder on the way and a name
// too long count as nothing; any other failure of the test propagates.
bool entryExists(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    // Copied at once, since later calls may overwrite errno before the exception is built.
    int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return false;
    throw std::filesystem::filesystem_error("exists", std::filesystem::path(path),
                                            std::error_code(error, std::generic_category()));
}

// The loader's text for a file that needs a library it cannot find names that library first.
bool dependencyMissing(const std::string& loaderText, const std::string& path) {
    // For a missing dependency the loader writes something like "libcuda.so.1: cannot open shared
    // object file", while a problem with the file itself starts with its own path and a colon. The
    // extra character in the comparison takes in that colon, so a longer name that merely begins
    // with the path does not match.
    return loaderText.find("cannot open shared object file") != std::string::npos &&
           loaderText.compare(0, path.size() + 1, path + ":") != 0;
}

std::string loadFailureText(const std::string& path, const std::string& loaderText) {
    std::string text = "failed to load media engine library: " + path + " (dlerror=" + loaderText;
    if (dependencyMissing(loaderText, path)) {
        text += ", a dependent library is missing: check the NVIDIA driver (libcuda.so.1) and the CUDA runtime "
                "libraries (libcudart.so.12/libcublas.so.12/libcublasLt.so.12) next to ostrelsrv or on "
                "LD_LIBRARY_PATH)";
    } else {
        text += ")";
    }
    return text;
}

// The cast takes its function type from the slot, so a slot declared with decltype of the
// prototype cannot be given a mismatched signature by hand. A name that is not found leaves the
// slot null.
template <typename Fn>
bool bindFunction(const platform::DynamicLibrary& library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(library.symbol(name));
    return slot != nullptr;
}

// Binds the fourteen required functions in table order; returns the names not found, joined
// by ", ".
std::string bindRequired(const platform::DynamicLibrary& library, SdLibrary& record) {
    std::string missing;
    // A generic lambda, because every slot has its own function pointer type. It carries on after
    // a failure so that one error text can list all absent names.
    auto bind = [&](const char* name, auto& slot) {
        if (bindFunction(library, name, slot)) return;
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    bind("sd_ctx_params_init", record.sd_ctx_params_init);
    bind("new_sd_ctx", record.new_sd_ctx);
    bind("free_sd_ctx", record.free_sd_ctx);
    bind("sd_img_gen_params_init", record.sd_img_gen_params_init);
    bind("generate_image", record.generate_image);
    bind("free_sd_images", record.free_sd_images);
    bind("sd_cancel_generation", record.sd_cancel_generation);
    bind("sd_set_progress_callback", record.sd_set_progress_callback);
    bind("sd_set_log_callback", record.sd_set_log_callback);
    bind("sd_ctx_supports_image_generation", record.sd_ctx_supports_image_generation);
    bind("sd_ctx_supports_video_generation", record.sd_ctx_supports_video_generation);
    bind("str_to_sample_method", record.str_to_sample_method);
    bind("str_to_scheduler", record.str_to_scheduler);
    bind("sd_get_system_info", record.sd_get_system_info);
    return missing;
}

constexpr size_t kLibraryTextLimit = 128;

// A text the library returned, at most `limit` bytes of it; empty for null.
std::string libraryText(const char* text, size_t limit) {
    // strnlen stops at the limit, so a text without a terminator is not read beyond it.
    return text != nullptr ? std::string(text, ::strnlen(text, limit)) : std::string();
}

bool isHexDigits(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The library's text as it may appear in a log line: bytes outside printable ASCII escaped.
std::string printable(const std::string& text) {
    std::string result;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, otherwise a literal "\x" in the text could not be told
        // from an escaped byte. Line breaks are escaped too, so the text cannot split a log line.
        result += byte >= 0x20 && byte < 0x7f && c != '\\' ? std::string(1, c) : "\\x" + hexBytes(std::string_view(&c, 1));
    }
    return result;
}

// Asks the library for its revision before anything else of it is called. Returns false, with
// `error` set, for a library of another revision.
bool checkRevision(SdLibrary& record) {
    if (record.sd_commit != nullptr) record.commit = libraryText(record.sd_commit(), kLibraryTextLimit);
    // An absent sd_commit, a null answer and an empty answer all leave commit empty and pass here;
    // bindSdLibrary warns about them later.
    if (record.commit.empty() || sdRevisionMatches(record.commit)) return true;
    record.error = "media engine library is stable-diffusion.cpp revision " + printable(record.commit) +
                   ", but this program is built for revision " SD_CPP_REVISION
                   " (its parameter records differ and would corrupt memory)";
    return false;
}

SdLibrary loadSdLibrary() {
    return bindSdLibrary(platform::executableDir());
}

}  // namespace

SdLibrary bindSdLibrary(const std::string& folder) {
    SdLibrary record;
    if (folder.empty()) {
        record.error = std::string("media engine library not found: ") + kSdLibraryFileName +
                       " (the program's folder is unknown)";
        logLine(LogLevel::Warn, "[SdLibrary] %s", record.error.c_str());
        return record;
    }
    record.path = folder;
    // "/opt/app" and "/opt/app/" thus give the same file path.
    if (record.path.back() != '/') record.path += '/';
    record.path += kSdLibraryFileName;

    // Tested apart from opening so that an absent library is only a warning, while a file that is
    // present but cannot be loaded is logged as an error.
    if (!entryExists(record.path)) {
        record.error = "media engine library not found: " + record.path;
        logLine(LogLevel::Warn, "[SdLibrary] %s", record.error.c_str());
        return record;
    }

    platform::DynamicLibrary library = platform::DynamicLibrary::open(record.path);
    if (!library.isOpen()) {
        record.error = loadFailureText(record.path, library.error());
        logLine(LogLevel::Error, "[SdLibrary] %s", record.error.c_str());
        return record;
    }
    // Never unloaded: its functions and texts are used for the rest of the process.
    std::string missing = bindRequired(library, record);
    bindFunction(library, "sd_get_model_version_name", record.sd_get_model_version_name);
    bindFunction(library, "sd_version", record.sd_version);
    bindFunction(library, "sd_commit", record.sd_commit);
    // Released before the checks below, so even a refused library stays in memory and the
    // addresses already stored in the record do not dangle.
    library.release();

    // Comes before the report of missing functions: a library of another revision may well lack
    // some, and the revision is the more useful cause to name. It must also precede the call of
    // sd_get_system_info further down.
    if (!checkRevision(record)) {
        logLine(LogLevel::Error, "[SdLibrary] %s", record.error.c_str());
        return record;
    }
    // The record keeps the addresses that were found, so callers must go by loaded and not by a
    // single non-null pointer.
    if (!missing.empty()) {
        record.error = "media engine library is missing functions: " + missing + " (sd.cpp header/DLL version mismatch?)";
        logLine(LogLevel::Error, "[SdLibrary] %s", record.error.c_str());
        return record;
    }
    if (record.commit.empty()) {
        logLine(LogLevel::Warn,
                "[SdLibrary] media engine library does not name its revision (sd_commit): it cannot be checked "
                "against stable-diffusion.cpp " SD_CPP_REVISION " that this program is built for: %s",
                record.path.c_str());
    }
    record.loaded = true;
    logLine(LogLevel::Info, "[SdLibrary] 로드 완료: %s", record.path.c_str());
    const char* info = record.sd_get_system_info != nullptr ? record.sd_get_system_info() : nullptr;
    logLine(LogLevel::Debug, "[SdLibrary] system info: %s", info != nullptr ? info : "?");
    return record;
}

bool sdRevisionMatches(const std::string& reported) {
    static const std::string pinned = SD_CPP_REVISION;
    // Seven digits is the shortest accepted abbreviation: "97d2990" can match, "97d299" cannot. A
    // suffix such as "-dirty" fails the hex test, so a build labelled that way is refused.
    if (reported.size() < 7 || !isHexDigits(reported)) return false;
    const std::string lowered = lowerAscii(reported);
    // The first test covers an abbreviated answer, the second an answer longer than the pinned
    // text. Only the reported text is lowered, so SD_CPP_REVISION must be written in lower case.
    return startsWith(pinned, lowered) || startsWith(lowered, pinned);
}

std::string sdModelVersionName(const SdLibrary& library, const sd_ctx_t* context) {
    if (library.sd_get_model_version_name == nullptr) return std::string();
    // The name is copied out, so the result does not depend on how long the library keeps its
    // text.
    return libraryText(library.sd_get_model_version_name(context), kLibraryTextLimit);
}

const SdLibrary& getSdLibrary() {
    static SdLibrary record;
    static std::once_flag once;
    // The assignment happens only after loadSdLibrary returns. If it throws, the record stays at
    // its defaults and the flag stays unset, which is what lets a later call try again.
    std::call_once(once, [] { record = loadSdLibrary(); });
    return record;
}

}  // namespace ostrel

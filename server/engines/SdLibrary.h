// The run-time binding of the image-generation library: one process-wide record, filled on
// first use, that says whether the library file beside the program could be loaded and holds
// the addresses of its functions. The library stays loaded until the process ends.
//
// A library that names its revision (sd_commit) must name SD_CPP_REVISION, the revision whose
// records StableDiffusionApi.h holds; one of another revision is refused before any other
// function of it is called. A library without sd_commit binds, with a warning that its
// revision cannot be checked.
#pragma once

#include <string>

#include "server/engines/StableDiffusionApi.h"

namespace ostrel {

// The library's file name in the program's folder.
inline constexpr const char* kSdLibraryFileName = "libstable-diffusion.so";

struct SdLibrary {
    bool loaded = false;   // the file loaded, its revision fits and all 14 required functions were found
    std::string error;     // why not loaded; empty on success
    std::string path;      // the file that was tried
    std::string commit;    // what the library's sd_commit answered (at most 128 bytes); empty without one

    // Required, in binding order.
    decltype(&::sd_ctx_params_init) sd_ctx_params_init = nullptr;
    decltype(&::new_sd_ctx) new_sd_ctx = nullptr;
    decltype(&::free_sd_ctx) free_sd_ctx = nullptr;
    decltype(&::sd_img_gen_params_init) sd_img_gen_params_init = nullptr;
    decltype(&::generate_image) generate_image = nullptr;
    decltype(&::free_sd_images) free_sd_images = nullptr;
    decltype(&::sd_cancel_generation) sd_cancel_generation = nullptr;
    decltype(&::sd_set_progress_callback) sd_set_progress_callback = nullptr;
    decltype(&::sd_set_log_callback) sd_set_log_callback = nullptr;
    decltype(&::sd_ctx_supports_image_generation) sd_ctx_supports_image_generation = nullptr;
    decltype(&::sd_ctx_supports_video_generation) sd_ctx_supports_video_generation = nullptr;
    decltype(&::str_to_sample_method) str_to_sample_method = nullptr;
    decltype(&::str_to_scheduler) str_to_scheduler = nullptr;
    decltype(&::sd_get_system_info) sd_get_system_info = nullptr;
    // Optional.
    decltype(&::sd_get_model_version_name) sd_get_model_version_name = nullptr;
    decltype(&::sd_version) sd_version = nullptr;
    decltype(&::sd_commit) sd_commit = nullptr;
};

// The process-wide record. The first call binds the library from executableDir() (from any
// thread; concurrent first callers wait), later calls return the same record at once. A
// completed attempt, successful or not, is final. A file-system error of the existence test
// propagates, and the next call tries again.
const SdLibrary& getSdLibrary();

// Binds the library file in `folder` into a fresh record, as getSdLibrary does once for the
// program's folder. An empty folder (the program's folder unknown) loads nothing.
SdLibrary bindSdLibrary(const std::string& folder);

// Whether a library's sd_commit text names SD_CPP_REVISION: both are hex digits (either case)
// and one is a prefix of the other, the shorter at least 7 digits long.
bool sdRevisionMatches(const std::string& reported);

// The loaded model's version name; empty when the library has no sd_get_model_version_name
// or it answers null.
std::string sdModelVersionName(const SdLibrary& library, const sd_ctx_t* context);

}  // namespace ostrel

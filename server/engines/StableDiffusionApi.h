/* The C interface of the image-generation library (stable-diffusion.cpp) as this program
 * binds it at run time: the records it fills and reads, and the functions looked up by name.
 * The library is never linked; SdLibrary.h holds the bound addresses. The records must match
 * the library build placed beside the program.
 *
 * Ownership: the library owns contexts (new_sd_ctx/free_sd_ctx) and the image array that
 * generate_image returns (released with free_sd_images). Texts passed in parameter records
 * stay owned by the caller and must live as long as the call (context paths: as long as the
 * context). Texts returned by the library are the library's and live for the process. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sd_ctx_t sd_ctx_t;

/* Sampler and scheduler numbers. str_to_sample_method and str_to_scheduler answer a name
 * the library does not know with the count. */
typedef int32_t sd_sample_method_t;
typedef int32_t sd_scheduler_t;
#define SD_SAMPLE_METHOD_COUNT 21
#define SD_SCHEDULER_COUNT 17

/* Log levels of the library's log hook. */
enum sd_log_level_t { SD_LOG_DEBUG = 0, SD_LOG_INFO = 1, SD_LOG_WARN = 2, SD_LOG_ERROR = 3 };

/* Mode of sd_cancel_generation: 0 stops the running generation as soon as possible. */
enum sd_cancel_mode_t { SD_CANCEL_ALL = 0 };

typedef void (*sd_log_cb_t)(enum sd_log_level_t level, const char* text, void* data);
typedef void (*sd_progress_cb_t)(int step, int steps, float time, void* data);

/* Context parameters: model component paths (null or empty when absent) and load options. */
typedef struct {
    const char* model_path;
    const char* diffusion_model_path;
    const char* high_noise_diffusion_model_path;
    const char* vae_path;
    const char* audio_vae_path;
    const char* taesd_path;
    const char* clip_l_path;
    const char* clip_g_path;
    const char* t5xxl_path;
    const char* llm_path;
    const char* llm_vision_path;
    const char* clip_vision_path;
    const char* embeddings_connectors_path;
    const char* tensor_placement_rules; /* e.g. "*=cpu": every weight stays in host memory */
    const char* max_vram;               /* memory limit text, as configured */
    int32_t n_threads;                  /* 0 or less: the library's choice */
    bool flash_attn;
    bool diffusion_flash_attn;
} sd_ctx_params_t;

/* An image: width x height pixels of `channel` 8-bit values each, top row first. */
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint8_t* data;
} sd_image_t;

typedef struct {
    int32_t sample_steps;
    sd_sample_method_t sample_method;
    sd_scheduler_t scheduler;
    float txt_cfg; /* text guidance scale */
    float img_cfg; /* image guidance scale */
} sd_sample_params_t;

typedef struct {
    const char* prompt;
    const char* negative_prompt;
    int32_t width;
    int32_t height;
    int64_t seed;
    int32_t batch_count;
    sd_sample_params_t sample_params;
    bool vae_tiling;
    const sd_image_t* ref_images;
    int32_t ref_images_count;
} sd_img_gen_params_t;

void sd_ctx_params_init(sd_ctx_params_t* params);
sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params);
void free_sd_ctx(sd_ctx_t* ctx);
void sd_img_gen_params_init(sd_img_gen_params_t* params);
/* Fills *images_out with an array of *count_out images; returns false on failure. */
bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images_out, int32_t* count_out);
void free_sd_images(sd_image_t* images, int32_t count);
void sd_cancel_generation(sd_ctx_t* ctx, enum sd_cancel_mode_t mode);
/* Process-wide hooks. */
void sd_set_progress_callback(sd_progress_cb_t callback, void* data);
void sd_set_log_callback(sd_log_cb_t callback, void* data);
bool sd_ctx_supports_image_generation(const sd_ctx_t* ctx);
bool sd_ctx_supports_video_generation(const sd_ctx_t* ctx);
sd_sample_method_t str_to_sample_method(const char* name);
sd_scheduler_t str_to_scheduler(const char* name);
const char* sd_get_system_info(void);
const char* sd_get_model_version_name(const sd_ctx_t* ctx);
/* Optional: absent in some builds. */
const char* sd_version(void);
const char* sd_commit(void);

#ifdef __cplusplus
}
#endif

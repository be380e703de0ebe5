/* The C interface of the image-generation library (stable-diffusion.cpp) as this program
 * binds it at run time: the records it fills and reads, and the functions looked up by name.
 * The library is never linked; SdLibrary.h holds the bound addresses. The records follow the
 * library's public interface at SD_CPP_REVISION, field for field and value for value; the
 * binder refuses a library that names another revision, since records of another layout
 * would corrupt memory. Only the records that the bound functions take are declared.
 *
 * Ownership: the library owns contexts (new_sd_ctx/free_sd_ctx) and the image array that
 * generate_image returns (released with free_sd_images). Texts passed in parameter records
 * stay owned by the caller and must live as long as the call (context paths: as long as the
 * context). Texts returned by the library are the library's and live for the process. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stable-diffusion.cpp revision whose records these are. */
#define SD_CPP_REVISION "97d2990807fe6d558e395f8764198d7c7e7b411c"

typedef struct sd_ctx_t sd_ctx_t;

/* ---- enums ---- */

enum rng_type_t { STD_DEFAULT_RNG, CUDA_RNG, CPU_RNG, RNG_TYPE_COUNT };

/* str_to_sample_method answers a name the library does not know with SAMPLE_METHOD_COUNT. */
enum sample_method_t {
    EULER_SAMPLE_METHOD,
    EULER_A_SAMPLE_METHOD,
    HEUN_SAMPLE_METHOD,
    DPM2_SAMPLE_METHOD,
    DPMPP2S_A_SAMPLE_METHOD,
    DPMPP2M_SAMPLE_METHOD,
    DPMPP2Mv2_SAMPLE_METHOD,
    IPNDM_SAMPLE_METHOD,
    IPNDM_V_SAMPLE_METHOD,
    LCM_SAMPLE_METHOD,
    DDIM_TRAILING_SAMPLE_METHOD,
    TCD_SAMPLE_METHOD,
    RES_MULTISTEP_SAMPLE_METHOD,
    RES_2S_SAMPLE_METHOD,
    ER_SDE_SAMPLE_METHOD,
    EULER_CFG_PP_SAMPLE_METHOD,
    EULER_A_CFG_PP_SAMPLE_METHOD,
    EULER_GE_SAMPLE_METHOD,
    DPMPP2M_SDE_SAMPLE_METHOD,
    DPMPP2M_SDE_BT_SAMPLE_METHOD,
    LMS_SAMPLE_METHOD,
    SAMPLE_METHOD_COUNT /* 21 */
};

/* str_to_scheduler answers a name the library does not know with SCHEDULER_COUNT. */
enum scheduler_t {
    DISCRETE_SCHEDULER,
    KARRAS_SCHEDULER,
    EXPONENTIAL_SCHEDULER,
    AYS_SCHEDULER,
    GITS_SCHEDULER,
    SGM_UNIFORM_SCHEDULER,
    SIMPLE_SCHEDULER,
    SMOOTHSTEP_SCHEDULER,
    KL_OPTIMAL_SCHEDULER,
    LCM_SCHEDULER,
    BONG_TANGENT_SCHEDULER,
    LTX2_SCHEDULER,
    LOGIT_NORMAL_SCHEDULER,
    FLUX2_SCHEDULER,
    FLUX_SCHEDULER,
    BETA_SCHEDULER,
    SCHEDULER_COUNT /* 16 */
};

enum prediction_t {
    EPS_PRED,
    V_PRED,
    EDM_V_PRED,
    FLOW_PRED,
    FLUX_FLOW_PRED,
    SEFI_FLOW_PRED,
    MINIT2I_FLOW_PRED,
    PREDICTION_COUNT
};

/* Weight types; the numbers are those of ggml's tensor types (gaps are types it dropped). */
enum sd_type_t {
    SD_TYPE_F32 = 0,
    SD_TYPE_F16 = 1,
    SD_TYPE_Q4_0 = 2,
    SD_TYPE_Q4_1 = 3,
    SD_TYPE_Q5_0 = 6,
    SD_TYPE_Q5_1 = 7,
    SD_TYPE_Q8_0 = 8,
    SD_TYPE_Q8_1 = 9,
    SD_TYPE_Q2_K = 10,
    SD_TYPE_Q3_K = 11,
    SD_TYPE_Q4_K = 12,
    SD_TYPE_Q5_K = 13,
    SD_TYPE_Q6_K = 14,
    SD_TYPE_Q8_K = 15,
    SD_TYPE_IQ2_XXS = 16,
    SD_TYPE_IQ2_XS = 17,
    SD_TYPE_IQ3_XXS = 18,
    SD_TYPE_IQ1_S = 19,
    SD_TYPE_IQ4_NL = 20,
    SD_TYPE_IQ3_S = 21,
    SD_TYPE_IQ2_S = 22,
    SD_TYPE_IQ4_XS = 23,
    SD_TYPE_I8 = 24,
    SD_TYPE_I16 = 25,
    SD_TYPE_I32 = 26,
    SD_TYPE_I64 = 27,
    SD_TYPE_F64 = 28,
    SD_TYPE_IQ1_M = 29,
    SD_TYPE_BF16 = 30,
    SD_TYPE_TQ1_0 = 34,
    SD_TYPE_TQ2_0 = 35,
    SD_TYPE_MXFP4 = 39,
    SD_TYPE_NVFP4 = 40,
    SD_TYPE_Q1_0 = 41,
    SD_TYPE_COUNT = 42
};

/* Log levels of the library's log hook. */
enum sd_log_level_t { SD_LOG_DEBUG, SD_LOG_INFO, SD_LOG_WARN, SD_LOG_ERROR };

enum lora_apply_mode_t { LORA_APPLY_AUTO, LORA_APPLY_IMMEDIATELY, LORA_APPLY_AT_RUNTIME, LORA_APPLY_MODE_COUNT };

enum sd_vae_format_t {
    SD_VAE_FORMAT_AUTO = -1,
    SD_VAE_FORMAT_FLUX,
    SD_VAE_FORMAT_SD3,
    SD_VAE_FORMAT_FLUX2,
    SD_VAE_FORMAT_WAN,
    SD_VAE_FORMAT_COUNT
};

enum sd_cache_mode_t {
    SD_CACHE_DISABLED = 0,
    SD_CACHE_EASYCACHE,
    SD_CACHE_UCACHE,
    SD_CACHE_DBCACHE,
    SD_CACHE_TAYLORSEER,
    SD_CACHE_CACHE_DIT,
    SD_CACHE_SPECTRUM
};

enum sd_hires_upscaler_t {
    SD_HIRES_UPSCALER_NONE,
    SD_HIRES_UPSCALER_LATENT,
    SD_HIRES_UPSCALER_LATENT_NEAREST,
    SD_HIRES_UPSCALER_LATENT_NEAREST_EXACT,
    SD_HIRES_UPSCALER_LATENT_ANTIALIASED,
    SD_HIRES_UPSCALER_LATENT_BICUBIC,
    SD_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED,
    SD_HIRES_UPSCALER_LANCZOS,
    SD_HIRES_UPSCALER_NEAREST,
    SD_HIRES_UPSCALER_MODEL,
    SD_HIRES_UPSCALER_COUNT
};

/* Mode of sd_cancel_generation. */
enum sd_cancel_mode_t {
    SD_CANCEL_ALL,          /* stop the running generation as soon as possible */
    SD_CANCEL_NEW_LATENTS,  /* finish the current image, skip the rest of the batch */
    SD_CANCEL_RESET         /* clear a pending request */
};

/* ---- hooks ---- */

typedef void (*sd_log_cb_t)(enum sd_log_level_t level, const char* text, void* data);
typedef void (*sd_progress_cb_t)(int step, int steps, float time, void* data);

/* ---- context parameters ---- */

typedef struct {
    const char* name;
    const char* path;
} sd_embedding_t;

/* Model component paths (null when absent) and load options. */
typedef struct {
    const char* model_path;
    const char* clip_l_path;
    const char* clip_g_path;
    const char* clip_vision_path;
    const char* t5xxl_path;
    const char* llm_path;
    const char* llm_vision_path;
    const char* diffusion_model_path;
    const char* high_noise_diffusion_model_path;
    const char* uncond_diffusion_model_path;
    const char* embeddings_connectors_path;
    const char* vae_path;
    const char* audio_vae_path;
    const char* taesd_path;
    const char* control_net_path;
    const char* ip_adapter_path;
    const char* motion_module_path;
    const sd_embedding_t* embeddings;
    uint32_t embedding_count;
    const char* photo_maker_path;
    const char* pulid_weights_path;
    const char* tensor_type_rules; /* weight types per tensor name pattern */
    int n_threads;                 /* 0 or less: the library's choice */
    enum sd_type_t wtype;
    enum rng_type_t rng_type;
    enum rng_type_t sampler_rng_type;
    enum prediction_t prediction;
    enum lora_apply_mode_t lora_apply_mode;
    bool enable_mmap;
    bool flash_attn;
    bool diffusion_flash_attn;
    bool tae_preview_only;
    bool diffusion_conv_direct;
    bool vae_conv_direct;
    bool force_sdxl_vae_conv_scale;
    enum sd_vae_format_t vae_format;
    const char* max_vram; /* memory budget in GiB or a device assignment for weight offload */
    bool stream_layers;
    bool eager_load;
    const char* backend;        /* compute device assignment */
    const char* params_backend; /* weight placement assignment, e.g. "*=cpu" */
    const char* split_mode;
    bool auto_fit;
    const char* rpc_servers;
    const char* model_args;
} sd_ctx_params_t;

/* ---- image-generation parameters ---- */

/* An image: width x height pixels of `channel` 8-bit values each, top row first. */
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint8_t* data;
} sd_image_t;

typedef struct {
    bool is_high_noise;
    float multiplier;
    const char* path;
} sd_lora_t;

typedef struct {
    int* layers;
    size_t layer_count;
    float layer_start;
    float layer_end;
    float scale;
} sd_slg_params_t;

typedef struct {
    float txt_cfg; /* text guidance scale */
    float img_cfg; /* image guidance scale */
    float distilled_guidance;
    sd_slg_params_t slg;
} sd_guidance_params_t;

typedef struct {
    sd_guidance_params_t guidance;
    enum scheduler_t scheduler;
    enum sample_method_t sample_method;
    int sample_steps;
    float eta;
    int shifted_timestep;
    float* custom_sigmas;
    int custom_sigmas_count;
    float flow_shift;
    const char* extra_sample_args;
} sd_sample_params_t;

/* Photo-maker identity images. */
typedef struct {
    sd_image_t* id_images;
    int id_images_count;
    const char* id_embed_path;
    float style_strength;
} sd_pm_params_t;

typedef struct {
    const char* id_embedding_path;
    float id_weight;
} sd_pulid_params_t;

typedef struct {
    bool enabled;
    bool temporal_tiling;
    int tile_size_x;
    int tile_size_y;
    float target_overlap;
    float rel_size_x;
    float rel_size_y;
    const char* extra_tiling_args;
} sd_tiling_params_t;

typedef struct {
    enum sd_cache_mode_t mode;
    float reuse_threshold;
    float start_percent;
    float end_percent;
    float error_decay_rate;
    bool use_relative_threshold;
    bool reset_error_on_compute;
    int Fn_compute_blocks;
    int Bn_compute_blocks;
    float residual_diff_threshold;
    int max_warmup_steps;
    int max_cached_steps;
    int max_continuous_cached_steps;
    int taylorseer_n_derivatives;
    int taylorseer_skip_interval;
    const char* scm_mask;
    bool scm_policy_dynamic;
    float spectrum_w;
    int spectrum_m;
    float spectrum_lam;
    int spectrum_window_size;
    float spectrum_flex_window;
    int spectrum_warmup_steps;
    float spectrum_stop_percent;
} sd_cache_params_t;

typedef struct {
    bool enabled;
    enum sd_hires_upscaler_t upscaler;
    const char* model_path;
    float scale;
    int target_width;
    int target_height;
    int steps;
    float denoising_strength;
    int upscale_tile_size;
    float* custom_sigmas;
    int custom_sigmas_count;
} sd_hires_params_t;

typedef struct {
    const sd_lora_t* loras;
    uint32_t lora_count;
    const char* prompt;
    const char* negative_prompt;
    int clip_skip;
    sd_image_t init_image;
    sd_image_t* ref_images; /* read only */
    int ref_images_count;
    const char* ref_image_args;
    sd_image_t mask_image;
    int width;
    int height;
    sd_sample_params_t sample_params;
    float strength;
    int64_t seed;
    int batch_count; /* number of images */
    sd_image_t control_image;
    float control_strength;
    sd_image_t ip_adapter_image;
    float ip_adapter_strength;
    sd_pm_params_t pm_params;
    sd_pulid_params_t pulid_params;
    sd_tiling_params_t vae_tiling_params;
    sd_cache_params_t cache;
    sd_hires_params_t hires;
    int qwen_image_layers;
    bool circular_x;
    bool circular_y;
} sd_img_gen_params_t;

/* ---- functions ---- */

void sd_ctx_params_init(sd_ctx_params_t* params);
sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params);
void free_sd_ctx(sd_ctx_t* ctx);
void sd_img_gen_params_init(sd_img_gen_params_t* params);
/* Fills *images_out with an array of *count_out images; returns false on failure. */
bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images_out, int* count_out);
void free_sd_images(sd_image_t* images, int count);
void sd_cancel_generation(sd_ctx_t* ctx, enum sd_cancel_mode_t mode);
/* Process-wide hooks. */
void sd_set_progress_callback(sd_progress_cb_t callback, void* data);
void sd_set_log_callback(sd_log_cb_t callback, void* data);
bool sd_ctx_supports_image_generation(const sd_ctx_t* ctx);
bool sd_ctx_supports_video_generation(const sd_ctx_t* ctx);
enum sample_method_t str_to_sample_method(const char* name);
enum scheduler_t str_to_scheduler(const char* name);
const char* sd_get_system_info(void);
/* Optional: absent at SD_CPP_REVISION and in some other builds. */
const char* sd_get_model_version_name(const sd_ctx_t* ctx);
const char* sd_version(void);
const char* sd_commit(void);

#ifdef __cplusplus
}
#endif

/* ---- layout on x86-64 (LP64), as the library's header gives it ---- */

#if defined(__x86_64__) && defined(__LP64__)
#ifdef __cplusplus
#define SD_LAYOUT_ASSERT(condition) static_assert(condition, #condition)
#else
#define SD_LAYOUT_ASSERT(condition) _Static_assert(condition, #condition)
#endif
#define SD_AT(record, field, offset) SD_LAYOUT_ASSERT(offsetof(record, field) == (offset))

SD_LAYOUT_ASSERT(sizeof(enum sample_method_t) == 4 && sizeof(enum scheduler_t) == 4);
SD_LAYOUT_ASSERT(sizeof(enum sd_vae_format_t) == 4 && sizeof(enum sd_cancel_mode_t) == 4);
SD_LAYOUT_ASSERT(SAMPLE_METHOD_COUNT == 21 && SCHEDULER_COUNT == 16 && SD_TYPE_COUNT == 42);

SD_LAYOUT_ASSERT(sizeof(sd_embedding_t) == 16);

SD_LAYOUT_ASSERT(sizeof(sd_ctx_params_t) == 280);
SD_AT(sd_ctx_params_t, clip_l_path, 8);
SD_AT(sd_ctx_params_t, clip_vision_path, 24);
SD_AT(sd_ctx_params_t, t5xxl_path, 32);
SD_AT(sd_ctx_params_t, llm_path, 40);
SD_AT(sd_ctx_params_t, llm_vision_path, 48);
SD_AT(sd_ctx_params_t, diffusion_model_path, 56);
SD_AT(sd_ctx_params_t, high_noise_diffusion_model_path, 64);
SD_AT(sd_ctx_params_t, embeddings_connectors_path, 80);
SD_AT(sd_ctx_params_t, vae_path, 88);
SD_AT(sd_ctx_params_t, audio_vae_path, 96);
SD_AT(sd_ctx_params_t, taesd_path, 104);
SD_AT(sd_ctx_params_t, embeddings, 136);
SD_AT(sd_ctx_params_t, embedding_count, 144);
SD_AT(sd_ctx_params_t, photo_maker_path, 152);
SD_AT(sd_ctx_params_t, tensor_type_rules, 168);
SD_AT(sd_ctx_params_t, n_threads, 176);
SD_AT(sd_ctx_params_t, wtype, 180);
SD_AT(sd_ctx_params_t, lora_apply_mode, 196);
SD_AT(sd_ctx_params_t, enable_mmap, 200);
SD_AT(sd_ctx_params_t, flash_attn, 201);
SD_AT(sd_ctx_params_t, diffusion_flash_attn, 202);
SD_AT(sd_ctx_params_t, force_sdxl_vae_conv_scale, 206);
SD_AT(sd_ctx_params_t, vae_format, 208);
SD_AT(sd_ctx_params_t, max_vram, 216);
SD_AT(sd_ctx_params_t, stream_layers, 224);
SD_AT(sd_ctx_params_t, eager_load, 225);
SD_AT(sd_ctx_params_t, backend, 232);
SD_AT(sd_ctx_params_t, params_backend, 240);
SD_AT(sd_ctx_params_t, split_mode, 248);
SD_AT(sd_ctx_params_t, auto_fit, 256);
SD_AT(sd_ctx_params_t, rpc_servers, 264);
SD_AT(sd_ctx_params_t, model_args, 272);

SD_LAYOUT_ASSERT(sizeof(sd_image_t) == 24);
SD_AT(sd_image_t, channel, 8);
SD_AT(sd_image_t, data, 16);

SD_LAYOUT_ASSERT(sizeof(sd_lora_t) == 16);
SD_AT(sd_lora_t, path, 8);

SD_LAYOUT_ASSERT(sizeof(sd_slg_params_t) == 32);
SD_AT(sd_slg_params_t, layer_start, 16);
SD_AT(sd_slg_params_t, scale, 24);

SD_LAYOUT_ASSERT(sizeof(sd_guidance_params_t) == 48);
SD_AT(sd_guidance_params_t, img_cfg, 4);
SD_AT(sd_guidance_params_t, distilled_guidance, 8);
SD_AT(sd_guidance_params_t, slg, 16);

SD_LAYOUT_ASSERT(sizeof(sd_sample_params_t) == 96);
SD_AT(sd_sample_params_t, scheduler, 48);
SD_AT(sd_sample_params_t, sample_method, 52);
SD_AT(sd_sample_params_t, sample_steps, 56);
SD_AT(sd_sample_params_t, eta, 60);
SD_AT(sd_sample_params_t, shifted_timestep, 64);
SD_AT(sd_sample_params_t, custom_sigmas, 72);
SD_AT(sd_sample_params_t, custom_sigmas_count, 80);
SD_AT(sd_sample_params_t, flow_shift, 84);
SD_AT(sd_sample_params_t, extra_sample_args, 88);

SD_LAYOUT_ASSERT(sizeof(sd_pm_params_t) == 32);
SD_AT(sd_pm_params_t, id_embed_path, 16);
SD_AT(sd_pm_params_t, style_strength, 24);

SD_LAYOUT_ASSERT(sizeof(sd_pulid_params_t) == 16);
SD_AT(sd_pulid_params_t, id_weight, 8);

SD_LAYOUT_ASSERT(sizeof(sd_tiling_params_t) == 32);
SD_AT(sd_tiling_params_t, temporal_tiling, 1);
SD_AT(sd_tiling_params_t, tile_size_x, 4);
SD_AT(sd_tiling_params_t, rel_size_y, 20);
SD_AT(sd_tiling_params_t, extra_tiling_args, 24);

SD_LAYOUT_ASSERT(sizeof(sd_cache_params_t) == 96);
SD_AT(sd_cache_params_t, use_relative_threshold, 20);
SD_AT(sd_cache_params_t, reset_error_on_compute, 21);
SD_AT(sd_cache_params_t, Fn_compute_blocks, 24);
SD_AT(sd_cache_params_t, taylorseer_skip_interval, 52);
SD_AT(sd_cache_params_t, scm_mask, 56);
SD_AT(sd_cache_params_t, scm_policy_dynamic, 64);
SD_AT(sd_cache_params_t, spectrum_w, 68);
SD_AT(sd_cache_params_t, spectrum_stop_percent, 92);

SD_LAYOUT_ASSERT(sizeof(sd_hires_params_t) == 56);
SD_AT(sd_hires_params_t, upscaler, 4);
SD_AT(sd_hires_params_t, model_path, 8);
SD_AT(sd_hires_params_t, scale, 16);
SD_AT(sd_hires_params_t, upscale_tile_size, 36);
SD_AT(sd_hires_params_t, custom_sigmas, 40);
SD_AT(sd_hires_params_t, custom_sigmas_count, 48);

SD_LAYOUT_ASSERT(sizeof(sd_img_gen_params_t) == 544);
SD_AT(sd_img_gen_params_t, lora_count, 8);
SD_AT(sd_img_gen_params_t, prompt, 16);
SD_AT(sd_img_gen_params_t, negative_prompt, 24);
SD_AT(sd_img_gen_params_t, clip_skip, 32);
SD_AT(sd_img_gen_params_t, init_image, 40);
SD_AT(sd_img_gen_params_t, ref_images, 64);
SD_AT(sd_img_gen_params_t, ref_images_count, 72);
SD_AT(sd_img_gen_params_t, ref_image_args, 80);
SD_AT(sd_img_gen_params_t, mask_image, 88);
SD_AT(sd_img_gen_params_t, width, 112);
SD_AT(sd_img_gen_params_t, height, 116);
SD_AT(sd_img_gen_params_t, sample_params, 120);
SD_AT(sd_img_gen_params_t, strength, 216);
SD_AT(sd_img_gen_params_t, seed, 224);
SD_AT(sd_img_gen_params_t, batch_count, 232);
SD_AT(sd_img_gen_params_t, control_image, 240);
SD_AT(sd_img_gen_params_t, control_strength, 264);
SD_AT(sd_img_gen_params_t, ip_adapter_image, 272);
SD_AT(sd_img_gen_params_t, ip_adapter_strength, 296);
SD_AT(sd_img_gen_params_t, pm_params, 304);
SD_AT(sd_img_gen_params_t, pulid_params, 336);
SD_AT(sd_img_gen_params_t, vae_tiling_params, 352);
SD_AT(sd_img_gen_params_t, cache, 384);
SD_AT(sd_img_gen_params_t, hires, 480);
SD_AT(sd_img_gen_params_t, qwen_image_layers, 536);
SD_AT(sd_img_gen_params_t, circular_x, 540);
SD_AT(sd_img_gen_params_t, circular_y, 541);

#undef SD_AT
#undef SD_LAYOUT_ASSERT
#endif

/* A stand-in for the image-generation library, built from the server's own header of its
 * C interface (the records of SD_CPP_REVISION). It loads no model and draws a deterministic
 * pattern, so that the binder and the media engine run against a real shared library in
 * tests. Its trace echoes the fields the engine sets and some that only its own init
 * functions set, so a record written at the wrong offsets shows.
 *
 * Behaviour switches (environment variables, read at each call):
 *   OSTREL_SD_STANDIN_MISSING    comma-separated function names that the library does not
 *                                export (their lookup by name finds nothing)
 *   OSTREL_SD_STANDIN_CTX_FAIL   non-empty and not "0": new_sd_ctx fails
 *   OSTREL_SD_STANDIN_CAPS       "image" (default), "video", "image,video" or "none"
 *   OSTREL_SD_STANDIN_GENERATE   "ok" (default), "fail" (returns false), "empty" (no images),
 *                                "nodata" (images without pixel data)
 *   OSTREL_SD_STANDIN_STEP_MS    milliseconds per sampling step (default 0)
 *   OSTREL_SD_STANDIN_WAIT_CANCEL non-empty and not "0": generate_image waits (at most 30 s)
 *                                for sd_cancel_generation before its steps
 *   OSTREL_SD_STANDIN_IGNORE_CANCEL non-empty and not "0": sd_cancel_generation is traced but
 *                                has no effect (a generation that cannot be interrupted)
 *   OSTREL_SD_STANDIN_CANCEL_RESULT "images" (default: a cancelled call still returns its
 *                                images) or "fail"
 *   OSTREL_SD_STANDIN_EXTRA_PROGRESS non-empty and not "0": each step also reports a second
 *                                progress phase whose total differs from the sampling steps
 *   OSTREL_SD_STANDIN_TRACE      a file that gets one line per call with its parameters
 *   OSTREL_SD_STANDIN_CHANNELS   comma-separated channel counts of the returned images, one
 *                                per image in order, the last repeating (default 3); a count
 *                                outside 1 to 4 makes an image that no encoder accepts
 *   OSTREL_SD_STANDIN_COMMIT     the text sd_commit returns, also when empty (unset:
 *                                SD_CPP_REVISION); hide sd_commit with OSTREL_SD_STANDIN_MISSING
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "server/engines/StableDiffusionApi.h"

#ifdef OSTREL_SD_STANDIN_NEEDS_DEP
/* Defined in missing_dep.c. The call in sd_get_system_info_impl is what makes this variant refer
   to a symbol of that other library. */
int ostrel_sd_standin_dependency(void);
#endif

/* new_sd_ctx_impl sets image and video once and they are just read afterwards, so they need no
   lock. The flag is the one field that changes during the life of a context. */
struct sd_ctx_t {
    bool image;
    bool video;
    /* Set by sd_cancel_generation_impl and cleared by generate_image_impl after its steps. A
       cancel that arrives between two generations stays pending and makes the next one skip its
       steps. */
    int cancelled; /* accessed with __atomic builtins */
};

/* Guards both hook pairs below. A callback and its data pointer must change and be read together,
   or a callback could be handed the data of another. */
static pthread_mutex_t hooks_mutex = PTHREAD_MUTEX_INITIALIZER;
/* The hooks belong to the whole process, not to a context, and NULL means that nobody listens. */
static sd_log_cb_t log_hook = NULL;
static void* log_hook_data = NULL;
static sd_progress_cb_t progress_hook = NULL;
static void* progress_hook_data = NULL;

/* Unset and empty variables look the same to callers, which test the first character.
   sd_commit_impl needs the difference and calls getenv itself. */
static const char* env_text(const char* name) {
    const char* value = getenv(name);
    return value != NULL ? value : "";
}

/* Just the exact text "0" switches a flag off: "00" or "false" counts as on. */
static bool env_flag(const char* name) {
    const char* value = env_text(name);
    return value[0] != '\0' && strcmp(value, "0") != 0;
}

/* Compares whole items and trims nothing. For "video" in "image,video" the first item has the
   right length (5) but other text, and the second matches. In "image, video" the second item is "
   video" with 6 characters, so it does not match. */
static bool list_has(const char* list, const char* name) {
    size_t length = strlen(name);
    const char* at = list;
    while (*at != '\0') {
        const char* end = strchr(at, ',');
        size_t item = end != NULL ? (size_t)(end - at) : strlen(at);
        /* The length test comes first because strncmp alone would accept an item that merely
           begins with the name. */
        if (item == length && strncmp(at, name, length) == 0) return true;
        if (end == NULL) break;
        at = end + 1;
    }
    return false;
}

/* The names are the exported ones, without the _impl suffix, since STANDIN_EXPORT passes the name
   it exports. */
static bool missing(const char* name) {
    return list_has(env_text("OSTREL_SD_STANDIN_MISSING"), name);
}

/* Declared separately because GCC does not take an attribute after the declarator of a function
   definition. The attribute lets the compiler check the arguments of each trace call against its
   format. */
static void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Opens, appends and closes on each call, so a test can read the line as soon as the traced
   function has moved on, while the process still runs. */
static void trace(const char* format, ...) {
    const char* path = env_text("OSTREL_SD_STANDIN_TRACE");
    if (path[0] == '\0') return;
    /* "a" keeps the lines of earlier calls, and "e" (a glibc extension) closes the descriptor on
       exec, so child programs do not inherit it. */
    FILE* file = fopen(path, "ae");
    if (file == NULL) return;
    va_list args;
    va_start(args, format);
    vfprintf(file, format, args);
    va_end(args);
    fputc('\n', file);
    fclose(file);
}

/* Copies the pair under the lock and calls the hook after the unlock. The mutex is not recursive,
   so a callback that sets a hook itself would otherwise deadlock. */
static void log_line(enum sd_log_level_t level, const char* text) {
    pthread_mutex_lock(&hooks_mutex);
    sd_log_cb_t hook = log_hook;
    void* data = log_hook_data;
    pthread_mutex_unlock(&hooks_mutex);
    if (hook != NULL) hook(level, text, data);
}

/* Uses the same copy-then-call order as log_line. The callback runs on the thread that is inside
   generate_image and holds up its steps until it returns. */
static void report_progress(int step, int steps, float seconds) {
    pthread_mutex_lock(&hooks_mutex);
    sd_progress_cb_t hook = progress_hook;
    void* data = progress_hook_data;
    pthread_mutex_unlock(&hooks_mutex);
    if (hook != NULL) hook(step, steps, seconds, data);
}

static void sleep_ms(long ms) {
    if (ms <= 0) return;
    /* The nanosecond part must stay below one second, hence the split: 1500 ms becomes 1 s and
       500000000 ns. */
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* Passing NULL for %s is undefined in printf, so an unset path is traced as nothing after its "=". */
static const char* or_empty(const char* text) {
    return text != NULL ? text : "";
}

/* ---- the functions, each exported through a resolver that can hide it ---- */

static void sd_ctx_params_init_impl(sd_ctx_params_t* params) {
    /* Pointers not assigned below stay NULL, and or_empty traces them as empty text. The non-zero
       values that follow are what tells a record filled by this function from one that was merely
       zeroed. */
    memset(params, 0, sizeof *params);
    params->n_threads = -1;
    params->wtype = SD_TYPE_COUNT;
    params->rng_type = CUDA_RNG;
    params->sampler_rng_type = RNG_TYPE_COUNT;
    params->prediction = PREDICTION_COUNT;
    params->enable_mmap = true;
    params->vae_format = SD_VAE_FORMAT_AUTO;
    /* The texts set here are string literals, so the record owns nothing and needs no release. */
    params->split_mode = "layer";
    params->auto_fit = true;
    params->model_args = "standin-args";
}

static sd_ctx_t* new_sd_ctx_impl(const sd_ctx_params_t* params) {
    /* Traced before the failure switch is read, so a refused creation leaves its parameters in the
       trace too. */
    trace("new_sd_ctx model=%s diffusion_model=%s high_noise_diffusion_model=%s vae=%s audio_vae=%s taesd=%s "
          "clip_l=%s clip_g=%s t5xxl=%s llm=%s llm_vision=%s clip_vision=%s embeddings_connectors=%s "
          "placement=%s max_vram=%s n_threads=%d flash_attn=%d diffusion_flash_attn=%d tensor_type_rules=%s "
          "wtype=%d rng=%d prediction=%d enable_mmap=%d vae_format=%d backend=%s split_mode=%s auto_fit=%d "
          "model_args=%s",
          or_empty(params->model_path), or_empty(params->diffusion_model_path),
          or_empty(params->high_noise_diffusion_model_path), or_empty(params->vae_path),
          or_empty(params->audio_vae_path), or_empty(params->taesd_path), or_empty(params->clip_l_path),
          or_empty(params->clip_g_path), or_empty(params->t5xxl_path), or_empty(params->llm_path),
          or_empty(params->llm_vision_path), or_empty(params->clip_vision_path),
          or_empty(params->embeddings_connectors_path), or_empty(params->params_backend),
          or_empty(params->max_vram), params->n_threads, params->flash_attn ? 1 : 0,
          params->diffusion_flash_attn ? 1 : 0, or_empty(params->tensor_type_rules), (int)params->wtype,
          (int)params->rng_type, (int)params->prediction, params->enable_mmap ? 1 : 0, (int)params->vae_format,
          or_empty(params->backend), or_empty(params->split_mode), params->auto_fit ? 1 : 0,
          or_empty(params->model_args));
    if (env_flag("OSTREL_SD_STANDIN_CTX_FAIL")) {
        log_line(SD_LOG_ERROR, "stand-in: context creation refused\n");
        return NULL;
    }
    /* calloc also puts the cancel flag at 0. */
    sd_ctx_t* ctx = calloc(1, sizeof *ctx);
    if (ctx == NULL) return NULL;
    /* The default is applied here because env_text turns an unset variable into "". "none" needs
       no case of its own: it matches neither item, and both capabilities stay false. */
    const char* caps = env_text("OSTREL_SD_STANDIN_CAPS");
    if (caps[0] == '\0') caps = "image";
    ctx->image = list_has(caps, "image");
    ctx->video = list_has(caps, "video");
    log_line(SD_LOG_INFO, "stand-in: context ready\n");
    return ctx;
}

/* No generation may still be running on the context, because generate_image_impl reads and writes
   its flag until the steps are over. A null context is traced and otherwise harmless. */
static void free_sd_ctx_impl(sd_ctx_t* ctx) {
    trace("free_sd_ctx");
    free(ctx);
}

static void sd_img_gen_params_init_impl(sd_img_gen_params_t* params) {
    memset(params, 0, sizeof *params);
    params->prompt = "";
    params->negative_prompt = "";
    params->clip_skip = -1;
    params->width = 512;
    params->height = 512;
    params->strength = 0.75f;
    params->seed = 42;
    params->batch_count = 1;
    params->sample_params.guidance.txt_cfg = 7.0f;
    params->sample_params.guidance.img_cfg = 7.0f;
    params->sample_params.guidance.distilled_guidance = 3.5f;
    /* str_to_scheduler_impl gives the same value for an unknown name, so the trace shows one
       number for both cases. */
    params->sample_params.scheduler = SCHEDULER_COUNT;
    params->sample_params.sample_method = EULER_SAMPLE_METHOD;
    params->sample_params.sample_steps = 20;
    params->sample_params.flow_shift = 3.0f;
    params->control_strength = 0.9f;
    params->pm_params.style_strength = 20.0f;
    /* Width and height of the tile differ, so swapped fields show: untouched defaults are traced
       as "tile=32x48". */
    params->vae_tiling_params.tile_size_x = 32;
    params->vae_tiling_params.tile_size_y = 48;
    params->vae_tiling_params.target_overlap = 0.5f;
    params->hires.scale = 2.0f;
    params->qwen_image_layers = 4;
    /* circular_x stays false from the memset, so untouched defaults are traced as "circular=0,1". */
    params->circular_y = true;
}

/* The flag may be set by another thread while this one polls it, hence the atomic load. */
static bool is_cancelled(sd_ctx_t* ctx) {
    return __atomic_load_n(&ctx->cancelled, __ATOMIC_SEQ_CST) != 0;
}

/* Keeps sizes within 1 to 4096: 0 and -5 give 1, 5000 gives 4096. With at most 16 channels, an
   image takes no more than 268435456 bytes. */
static uint32_t clamp_size(int value) {
    if (value < 1) return 1;
    if (value > 4096) return 4096;
    return (uint32_t)value;
}

/* The channel count of image `index` from OSTREL_SD_STANDIN_CHANNELS. */
static uint32_t image_channels(int index) {
    const char* at = env_text("OSTREL_SD_STANDIN_CHANNELS");
    if (at[0] == '\0') return 3;
    /* strtol stops at the comma, so the list needs no copying or splitting. With "3,4,1", image 0
       gets 3, image 1 gets 4, and image 2 and those after it get 1. */
    long value = strtol(at, NULL, 10);
    for (int i = 0; i < index; ++i) {
        const char* next = strchr(at, ',');
        /* The list is shorter than the batch: the value read last stays in force. */
        if (next == NULL) break;
        at = next + 1;
        value = strtol(at, NULL, 10);
    }
    /* Bounds the allocation but lets counts that encoders refuse, such as 0 or 5, through on
       purpose of the switch. Text that is not a number reads as 0. */
    if (value < 0) value = 0;
    if (value > 16) value = 16;
    return (uint32_t)value;
}

/* The caller owns the result and releases it through free_sd_images_impl with the same count.
   calloc leaves data NULL in images without pixels, which free accepts. */
static sd_image_t* draw_images(const sd_img_gen_params_t* params, int count, bool with_data) {
    sd_image_t* images = calloc((size_t)count, sizeof *images);
    if (images == NULL) return NULL;
    for (int i = 0; i < count; ++i) {
        sd_image_t* image = &images[i];
        image->width = clamp_size(params->width);
        image->height = clamp_size(params->height);
        image->channel = image_channels(i);
        if (!with_data) continue;
        size_t bytes = (size_t)image->width * image->height * image->channel;
        image->data = malloc(bytes);
        if (image->data == NULL) continue;
        for (size_t b = 0; b < bytes; ++b) {
            /* Depends on byte position, seed and image index, so equal parameters give equal
               pixels. With seed 42, image 0 starts with 546 & 255 = 34, then 41, and image 1
               starts with 65. */
            image->data[b] = (uint8_t)((b * 7u + (uint64_t)params->seed * 13u + (uint64_t)i * 31u) & 0xffu);
        }
    }
    return images;
}

/* Both outputs are cleared before any return, so a false result or the "empty" mode leaves NULL
   and 0. After success with images, the caller owns them. */
static bool generate_image_impl(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images_out,
                                int* count_out) {
    *images_out = NULL;
    *count_out = 0;
    const sd_sample_params_t* sample = &params->sample_params;
    const sd_tiling_params_t* tiling = &params->vae_tiling_params;
    /* Written before the wait and the steps, so a test can watch the trace to learn that the call
       has begun and then cancel it. */
    trace("generate_image prompt=%s negative=%s width=%d height=%d seed=%lld batch=%d steps=%d method=%d "
          "scheduler=%d txt_cfg=%.2f img_cfg=%.2f vae_tiling=%d refs=%d clip_skip=%d strength=%.2f "
          "distilled_guidance=%.2f flow_shift=%.2f control_strength=%.2f style_strength=%.2f tile=%dx%d "
          "tile_overlap=%.2f hires_scale=%.2f qwen_image_layers=%d circular=%d,%d",
          or_empty(params->prompt), or_empty(params->negative_prompt), params->width, params->height,
          (long long)params->seed, params->batch_count, sample->sample_steps, (int)sample->sample_method,
          (int)sample->scheduler, sample->guidance.txt_cfg, sample->guidance.img_cfg, tiling->enabled ? 1 : 0,
          params->ref_images_count, params->clip_skip, params->strength, sample->guidance.distilled_guidance,
          sample->flow_shift, params->control_strength, params->pm_params.style_strength, tiling->tile_size_x,
          tiling->tile_size_y, tiling->target_overlap, params->hires.scale, params->qwen_image_layers,
          params->circular_x ? 1 : 0, params->circular_y ? 1 : 0);
    /* A count without a list shows up as refs=N with no ref_image lines after it. */
    for (int r = 0; r < params->ref_images_count && params->ref_images != NULL; ++r) {
        const sd_image_t* ref = &params->ref_images[r];
        trace("ref_image %d %ux%ux%u", r, ref->width, ref->height, ref->channel);
    }

    if (env_flag("OSTREL_SD_STANDIN_WAIT_CANCEL")) {
        /* Looks at the flag every 5 ms. When the time runs out without a cancel, the generation
           simply goes on with its steps. */
        for (int waited = 0; waited < 30000 && !is_cancelled(ctx); waited += 5) sleep_ms(5);
    }
    const long step_ms = atol(env_text("OSTREL_SD_STANDIN_STEP_MS"));
    const bool extra = env_flag("OSTREL_SD_STANDIN_EXTRA_PROGRESS");
    const int steps = sample->sample_steps;
    /* The flag is checked before each step: a cancel during step 3 still reports step 3, and step
       4 does not start. With 0 steps or fewer, the images are drawn without any progress. */
    for (int step = 1; step <= steps && !is_cancelled(ctx); ++step) {
        sleep_ms(step_ms);
        /* The time is the configured one, not a measured one: 250 ms is reported as 0.25. */
        report_progress(step, steps, (float)step_ms / 1000.0f);
        /* With 20 sampling steps this reports 1 of 27, so a listener has to compare totals to keep
           the phases apart. */
        if (extra) report_progress(1, steps + 7, 0.0f);
    }

    /* Read before the flag is cleared, since the outcome below still depends on it. Clearing it
       makes the context usable for the next generation. */
    bool cancelled = is_cancelled(ctx);
    __atomic_store_n(&ctx->cancelled, 0, __ATOMIC_SEQ_CST);
    if (cancelled && strcmp(env_text("OSTREL_SD_STANDIN_CANCEL_RESULT"), "fail") == 0) return false;

    /* Also reached after a cancelled call that is to return images, so "fail" and "empty" take
       effect there as well. */
    const char* mode = env_text("OSTREL_SD_STANDIN_GENERATE");
    if (strcmp(mode, "fail") == 0) {
        log_line(SD_LOG_ERROR, "stand-in: generation failed\n");
        return false;
    }
    if (strcmp(mode, "empty") == 0) return true;
    /* A batch count of 0 or less still draws one image, so draw_images gets a positive count. */
    int count = params->batch_count > 0 ? params->batch_count : 1;
    sd_image_t* images = draw_images(params, count, strcmp(mode, "nodata") != 0);
    if (images == NULL) return false;
    *images_out = images;
    *count_out = count;
    return true;
}

/* The count must be the one that generate_image stored, as it decides how many pixel buffers are
   released before the array itself. */
static void free_sd_images_impl(sd_image_t* images, int count) {
    trace("free_sd_images count=%d", count);
    if (images == NULL) return;
    for (int i = 0; i < count; ++i) free(images[i].data);
    free(images);
}

/* Meant to be called while another thread is inside generate_image. It does not wait for that call
   to end, and the mode has no effect beyond the trace. */
static void sd_cancel_generation_impl(sd_ctx_t* ctx, enum sd_cancel_mode_t mode) {
    trace("sd_cancel_generation mode=%d", (int)mode);
    if (ctx != NULL && !env_flag("OSTREL_SD_STANDIN_IGNORE_CANCEL")) __atomic_store_n(&ctx->cancelled, 1, __ATOMIC_SEQ_CST);
}

/* A NULL callback turns progress reports off. A report that has already copied the old pair still
   calls the old callback. */
static void sd_set_progress_callback_impl(sd_progress_cb_t callback, void* data) {
    pthread_mutex_lock(&hooks_mutex);
    progress_hook = callback;
    progress_hook_data = data;
    pthread_mutex_unlock(&hooks_mutex);
}

static void sd_set_log_callback_impl(sd_log_cb_t callback, void* data) {
    pthread_mutex_lock(&hooks_mutex);
    log_hook = callback;
    log_hook_data = data;
    pthread_mutex_unlock(&hooks_mutex);
}

/* A null context supports nothing. The two capabilities are independent, so both queries can be
   true for one context. */
static bool sd_ctx_supports_image_generation_impl(const sd_ctx_t* ctx) {
    return ctx != NULL && ctx->image;
}

static bool sd_ctx_supports_video_generation_impl(const sd_ctx_t* ctx) {
    return ctx != NULL && ctx->video;
}

struct named_value {
    const char* name;
    int value;
};

/* Names must match exactly, including case: "Euler" is as unknown as a null name, and both give
   the value the caller chose for that. */
static int value_of(const char* name, const struct named_value* table, size_t count, int unknown) {
    if (name == NULL) return unknown;
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(name, table[i].name) == 0) return table[i].value;
    }
    return unknown;
}

static enum sample_method_t str_to_sample_method_impl(const char* name) {
    static const struct named_value table[] = {
        {"euler", EULER_SAMPLE_METHOD}, {"euler_a", EULER_A_SAMPLE_METHOD}, {"heun", HEUN_SAMPLE_METHOD},
        {"dpm2", DPM2_SAMPLE_METHOD},   {"lcm", LCM_SAMPLE_METHOD},         {"ddim_trailing", DDIM_TRAILING_SAMPLE_METHOD},
    };
    /* The row count comes from the table itself, so a new name needs just a new row. */
    return (enum sample_method_t)value_of(name, table, sizeof table / sizeof table[0], SAMPLE_METHOD_COUNT);
}

static enum scheduler_t str_to_scheduler_impl(const char* name) {
    static const struct named_value table[] = {
        {"discrete", DISCRETE_SCHEDULER}, {"karras", KARRAS_SCHEDULER},
        {"exponential", EXPONENTIAL_SCHEDULER}, {"simple", SIMPLE_SCHEDULER},
    };
    return (enum scheduler_t)value_of(name, table, sizeof table / sizeof table[0], SCHEDULER_COUNT);
}

/* The returned text is a literal in either variant, and the caller must not free it. */
static const char* sd_get_system_info_impl(void) {
    trace("sd_get_system_info");
#ifdef OSTREL_SD_STANDIN_NEEDS_DEP
    return ostrel_sd_standin_dependency() != 0 ? "stand-in with dependency" : "?";
#else
    return "stable-diffusion stand-in | CPU";
#endif
}

/* Video wins when a context has both capabilities, and a null context is named like an image one. */
static const char* sd_get_model_version_name_impl(const sd_ctx_t* ctx) {
    return ctx != NULL && ctx->video ? "standin-video" : "standin-image";
}

static const char* sd_version_impl(void) {
    return "standin-1.0";
}

static const char* sd_commit_impl(void) {
    trace("sd_commit");
    /* getenv instead of env_text, so that a variable set to "" is returned as "" rather than
       replaced by the revision. */
    const char* commit = getenv("OSTREL_SD_STANDIN_COMMIT");
    return commit != NULL ? commit : SD_CPP_REVISION;
}

/* The lookup of a listed name in OSTREL_SD_STANDIN_MISSING finds nothing: its resolver
 * answers null, which the dynamic loader hands back from dlsym. */
#define STANDIN_EXPORT(name)                                                      \
    static void* resolve_##name(void) {                                           \
        return missing(#name) ? NULL : (void*)&name##_impl;                       \
    }                                                                             \
    __typeof__(name##_impl) name __attribute__((ifunc("resolve_" #name)));

/* Each line needs the matching _impl function defined above, as its type is copied from there; a
   function without a line here stays internal to the library. The resolver runs when the name is
   looked up, so OSTREL_SD_STANDIN_MISSING has to be set before that, and a pointer already
   obtained keeps working after a change. */
STANDIN_EXPORT(sd_ctx_params_init)
STANDIN_EXPORT(new_sd_ctx)
STANDIN_EXPORT(free_sd_ctx)
STANDIN_EXPORT(sd_img_gen_params_init)
STANDIN_EXPORT(generate_image)
STANDIN_EXPORT(free_sd_images)
STANDIN_EXPORT(sd_cancel_generation)
STANDIN_EXPORT(sd_set_progress_callback)
STANDIN_EXPORT(sd_set_log_callback)
STANDIN_EXPORT(sd_ctx_supports_image_generation)
STANDIN_EXPORT(sd_ctx_supports_video_generation)
STANDIN_EXPORT(str_to_sample_method)
STANDIN_EXPORT(str_to_scheduler)
STANDIN_EXPORT(sd_get_system_info)
STANDIN_EXPORT(sd_get_model_version_name)
STANDIN_EXPORT(sd_version)
STANDIN_EXPORT(sd_commit)

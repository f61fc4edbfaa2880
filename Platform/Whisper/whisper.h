#pragma once

/*
 * Speech recognition with Whisper models stored as legacy ggml ".bin" files, on the CPU.
 *
 * The surface is a C one: an opaque context made from a model file, a parameter record taken
 * from a defaults function and adjusted field by field, one call that transcribes a buffer of
 * 16 kHz mono samples, and results read back by index. A context serves one call at a time.
 */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct whisper_context;

struct whisper_context_params {
    /* Inference always runs on the CPU here; the field exists so that the record is not empty. */
    bool use_gpu;
};

enum whisper_sampling_strategy {
    WHISPER_SAMPLING_GREEDY = 0,
};

struct whisper_full_params {
    enum whisper_sampling_strategy strategy;

    int n_threads;          /* worker threads for the matrix work, at least 1 */
    bool no_context;        /* forget the text of earlier calls; later windows of one call still get the
                               earlier windows' text as context */
    bool no_timestamps;     /* decode text only: one segment per 30 s window */
    bool single_segment;    /* one segment per 30 s window instead of cutting at timestamps */
    bool print_special;     /* include special tokens in printed segments */
    bool print_progress;    /* print the progress to standard error */
    bool print_timestamps;  /* print every new segment with its times to standard error */

    /* Spoken language code ("en", "de", ...). NULL, "" or "auto": detect it from the first window. */
    const char* language;
    /* Only detect the language, transcribe nothing. */
    bool detect_language;
};

struct whisper_context_params whisper_context_default_params(void);

/* Loads a model file. Returns NULL when the file is missing, malformed or inconsistent. */
struct whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                           struct whisper_context_params params);

void whisper_free(struct whisper_context* ctx);

struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy);

/*
 * Transcribes n_samples samples (16 kHz, mono, about [-1, 1]). Returns 0 on success and a
 * negative code on failure: -1 invalid arguments, -2 unknown language code, -3 sampling strategy
 * not supported, -4 internal failure (for example, out of memory). Earlier results are discarded.
 */
int whisper_full(struct whisper_context* ctx, struct whisper_full_params params, const float* samples,
                 int n_samples);

int whisper_full_n_segments(struct whisper_context* ctx);

/* Text of a segment, always valid UTF-8 (a byte sequence that is not, for example half of a
 * character split between two segments, reads as U+FFFD). NULL for an index out of range.
 * Valid until the next whisper_full or whisper_free. */
const char* whisper_full_get_segment_text(struct whisper_context* ctx, int i_segment);

/* Language of the last whisper_full (the given one or the detected one); -1 when none. */
int whisper_full_lang_id(struct whisper_context* ctx);

/* Short code of a language id ("en" for 0); NULL for an id out of range. */
const char* whisper_lang_str(int id);

#ifdef __cplusplus
}
#endif

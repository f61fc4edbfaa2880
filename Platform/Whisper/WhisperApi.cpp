// The C interface: an opaque context around a loaded model and the state of the last run.

#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Whisper/whisper.h"

#include "Platform/Whisper/Model.hpp"
#include "Platform/Whisper/Transcriber.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <algorithm>

struct whisper_context {
    std::unique_ptr<whisper::Model> model;
    std::unique_ptr<whisper::Transcriber> transcriber;
    bool hasResult = false;
};

extern "C" {

whisper_context_params whisper_context_default_params(void) {
    whisper_context_params params{};
    params.use_gpu = false;
    return params;
}

whisper_context* whisper_init_from_file_with_params(const char* path_model, whisper_context_params params) {
    if (path_model == nullptr) {
        std::fprintf(stderr, "whisper: no model path given\n");
        return nullptr;
    }
    try {
        auto context = std::make_unique<whisper_context>();
        context->model = whisper::Model::load(path_model);
        context->transcriber = std::make_unique<whisper::Transcriber>(*context->model);
        return context.release();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "whisper: failed to load model '%s': %s\n", path_model, error.what());
    } catch (...) {
        std::fprintf(stderr, "whisper: failed to load model '%s'\n", path_model);
    }
    return nullptr;
}

void whisper_free(whisper_context* ctx) {
    delete ctx;
}

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    whisper_full_params params{};
    params.strategy = strategy;
    params.n_threads = std::min(4, compute::hardwareThreads());
    params.no_context = true;
    params.no_timestamps = false;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = true;
    params.print_timestamps = true;
    params.language = "en";
    params.detect_language = false;
    return params;
}

int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples, int n_samples) {
    if (ctx == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0) || params.n_threads < 1) {
        return -1;
    }
    ctx->hasResult = false;
    if (params.strategy != WHISPER_SAMPLING_GREEDY) {
        return -3;
    }
    whisper::TranscriptionOptions options;
    options.threads = std::min(params.n_threads, 256);
    options.singleSegment = params.single_segment;
    options.noContext = params.no_context;
    options.noTimestamps = params.no_timestamps;
    options.printSpecial = params.print_special;
    options.printProgress = params.print_progress;
    options.printTimestamps = params.print_timestamps;
    options.detectLanguageOnly = params.detect_language;
    const std::string_view code = params.language != nullptr ? std::string_view(params.language) : std::string_view();
    if (!code.empty() && code != "auto" && !params.detect_language) {
        const auto& vocabulary = ctx->model->vocabulary();
        const auto index = vocabulary.isMultilingual() ? vocabulary.languageIndex(code)
                                                       : (code == "en" ? std::optional<int>(0) : std::nullopt);
        if (!index) {
            std::fprintf(stderr, "whisper: unknown language '%.*s'\n", static_cast<int>(code.size()), code.data());
            return -2;
        }
        options.language = *index;
    }
    try {
        ctx->transcriber->run(samples, static_cast<std::size_t>(n_samples), options);
        ctx->hasResult = true;
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "whisper: transcription failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "whisper: transcription failed\n");
    }
    return -4;
}

int whisper_full_n_segments(whisper_context* ctx) {
    if (ctx == nullptr || !ctx->hasResult) {
        return 0;
    }
    return static_cast<int>(ctx->transcriber->segments().size());
}

const char* whisper_full_get_segment_text(whisper_context* ctx, int i_segment) {
    if (ctx == nullptr || !ctx->hasResult || i_segment < 0 || i_segment >= whisper_full_n_segments(ctx)) {
        return nullptr;
    }
    return ctx->transcriber->segments()[static_cast<std::size_t>(i_segment)].text.c_str();
}

int whisper_full_lang_id(whisper_context* ctx) {
    if (ctx == nullptr || !ctx->hasResult) {
        return -1;
    }
    return ctx->transcriber->languageId();
}

const char* whisper_lang_str(int id) {
    const auto& codes = whisper::Vocabulary::languageCodes();
    if (id < 0 || id >= static_cast<int>(codes.size())) {
        return nullptr;
    }
    return codes[static_cast<std::size_t>(id)].data();
}

}  // extern "C"

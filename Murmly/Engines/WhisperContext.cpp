#include "Murmly/Engines/WhisperContext.hpp"

#include "Platform/Compute/ThreadPool.hpp"

#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Whisper/whisper.h"


#include <algorithm>
#include <climits>
#include <thread>

namespace murmly {
namespace {

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

WhisperContext::~WhisperContext() {
    if (context_) whisper_free(context_);
}

bool WhisperContext::isLoaded() const {
    std::lock_guard lock(mutex_);
    return context_ != nullptr;
}

int WhisperContext::threadCount() {
    return std::clamp(compute::hardwareThreads(), 1, 8);
}

void WhisperContext::load(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (context_) {
        whisper_free(context_);
        context_ = nullptr;
    }
    context_ = whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params());
    if (!context_) throw MurmlyError::transcriptionFailed("Failed to load whisper model at " + path);
}

std::pair<std::string, std::string> WhisperContext::transcribe(const std::vector<float>& samples,
                                                               const std::string& language) {
    std::lock_guard lock(mutex_);
    if (!context_) throw MurmlyError::transcriptionFailed("Whisper context not loaded");
    if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
        throw MurmlyError::transcriptionFailed("the recording is too long");
    }
    const bool automatic = language == "auto";
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threadCount();
    params.no_context = true;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_timestamps = false;
    params.language = automatic ? nullptr : language.c_str();  // lives as long as this call
    params.detect_language = false;

    const int result = whisper_full(context_, params, samples.data(), static_cast<int>(samples.size()));
    if (result != 0) throw MurmlyError::transcriptionFailed("whisper_full returned error code " + std::to_string(result));

    std::string text;
    const int segments = whisper_full_n_segments(context_);
    for (int i = 0; i < segments; ++i) {
        if (const char* segment = whisper_full_get_segment_text(context_, i)) text += segment;
    }
    std::string detected = language;
    if (automatic) {
        const int id = whisper_full_lang_id(context_);
        const char* code = id >= 0 ? whisper_lang_str(id) : nullptr;
        detected = code ? code : "unknown";
    }
    return {trimmed(text), detected};
}

}  // namespace murmly

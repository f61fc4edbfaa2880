#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct whisper_context;

namespace murmly {

// Owns the one Whisper context of the process: loads model files into it and runs one greedy full
// transcription per call. Calls are serialised; they block for the whole run.
class WhisperContext {
public:
    WhisperContext() = default;
    ~WhisperContext();
    WhisperContext(const WhisperContext&) = delete;
    WhisperContext& operator=(const WhisperContext&) = delete;

    bool isLoaded() const;
    // Releases the current context, then makes a new one from the file. Throws MurmlyError
    // transcriptionFailed("Failed to load whisper model at <path>"); the old context is gone then.
    void load(const std::string& path);
    // The trimmed text of all segments and the language: the detected code for "auto" ("unknown"
    // when none), else the requested code. Throws MurmlyError transcriptionFailed without a
    // context or when the run fails.
    std::pair<std::string, std::string> transcribe(const std::vector<float>& samples, const std::string& language);

    // Worker threads of a run: the machine's processors, at most 8.
    static int threadCount();

private:
    mutable std::mutex mutex_;
    whisper_context* context_ = nullptr;
};

}  // namespace murmly

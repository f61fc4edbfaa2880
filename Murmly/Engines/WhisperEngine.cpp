#include "Murmly/Engines/WhisperEngine.hpp"

#include "Murmly/Core/MurmlyError.hpp"

#include <chrono>

namespace murmly {


WhisperEngine::WhisperEngine(ModelLocator locator) : locator_(std::move(locator)) {}

bool WhisperEngine::isModelLoaded() {
    return whisperContext_.isLoaded();
}

std::optional<std::string> WhisperEngine::loadedModelId() const {
    std::lock_guard lock(mutex_);
    return loadedModelId_;
}

void WhisperEngine::loadModel(const std::string& modelId) {
    // The caller's locator runs without the engine's lock.
    const auto path = locator_(modelId);
    if (!path) throw MurmlyError::modelNotDownloaded(modelId);
    std::lock_guard lock(mutex_);
    whisperContext_.load(path->string());
    loadedModelId_ = modelId;
}

TranscriptionResult WhisperEngine::transcribe(const std::vector<float>& samples, const std::string& language) {
    std::lock_guard lock(mutex_);
    if (!whisperContext_.isLoaded()) throw MurmlyError::modelNotDownloaded("Whisper model");
    const auto started = std::chrono::steady_clock::now();
    std::vector<float> padded;
    padded.reserve(samples.size() + 16000);
    padded.assign(samples.begin(), samples.end());
    padded.resize(samples.size() + 16000, 0.0f);
    auto [text, detected] = whisperContext_.transcribe(padded, language);
    const auto finished = std::chrono::steady_clock::now();
    TranscriptionResult result;
    result.text = std::move(text);
    result.language = std::move(detected);
    result.transcriptionDuration = std::chrono::duration<double>(finished - started).count();
    result.audioDuration = static_cast<double>(samples.size()) / 16000.0;
    result.engineName = name();
    result.timestamp = std::chrono::system_clock::now();
    return result;
}

}  // namespace murmly

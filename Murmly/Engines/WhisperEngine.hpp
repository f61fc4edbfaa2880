#pragma once

#include "Murmly/Engines/STTEngine.hpp"
#include "Murmly/Engines/WhisperContext.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace murmly {

// The Whisper engine: runs the downloaded Whisper model file through the Whisper context.
class WhisperEngine final : public STTEngine {
public:
    // Where the file of a model id lies, or nothing when it is not downloaded.
    using ModelLocator = std::function<std::optional<std::filesystem::path>(const std::string& modelId)>;

    explicit WhisperEngine(ModelLocator locator);

    std::string name() const override { return "Whisper"; }
    STTEngineType engineType() const override { return STTEngineType::whisper; }
    bool isModelLoaded() override;
    // Throws MurmlyError modelNotDownloaded(<id>) when the model has no file, and the context's
    // error when the file does not load.
    void loadModel(const std::string& modelId) override;
    // One second of silence is appended before the run; audioDuration counts only the samples
    // given. Throws MurmlyError modelNotDownloaded("Whisper model") without a loaded model.
    TranscriptionResult transcribe(const std::vector<float>& samples, const std::string& language) override;

    std::optional<std::string> loadedModelId() const;
    WhisperContext& whisperContext() { return whisperContext_; }

private:
    ModelLocator locator_;
    mutable std::mutex mutex_;
    WhisperContext whisperContext_;
    std::optional<std::string> loadedModelId_;
};

}  // namespace murmly

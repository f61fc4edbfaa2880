#include "Murmly/Engines/ParakeetEngine.hpp"

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Sonaric/ASR/ASRConfig.hpp"
#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/ASR/AsrModels.hpp"

#include <chrono>

namespace murmly {

ParakeetEngine::ParakeetEngine(std::function<void()> beforeLoad, std::function<bool()> modelPresent)
    : beforeLoad_(std::move(beforeLoad)), modelPresent_(std::move(modelPresent)) {}

ParakeetEngine::~ParakeetEngine() = default;

void ParakeetEngine::loadModel(const std::string& modelId) {
    loadModel(modelId, std::stop_token{});
}

void ParakeetEngine::loadModel(const std::string&, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    if (beforeLoad_) beforeLoad_();
    if (modelPresent_ && !modelPresent_()) throw MurmlyError::modelNotDownloaded(STTModel::parakeetTdt().name);
    const auto folder = sonaric::AsrModels::download(std::nullopt, false, sonaric::AsrModelVersion::v3, stop);
    const auto models = sonaric::AsrModels::load(folder, std::nullopt, sonaric::AsrModelVersion::v3, stop);
    auto manager = std::make_unique<sonaric::AsrManager>(sonaric::ASRConfig::defaults());
    manager->initialize(models);
    asrManager_ = std::move(manager);
    loaded_ = true;
}

TranscriptionResult ParakeetEngine::transcribe(const std::vector<float>& samples, const std::string& language) {
    std::lock_guard lock(mutex_);
    if (!asrManager_) throw MurmlyError::modelNotDownloaded("Parakeet model");
    const auto started = std::chrono::steady_clock::now();
    sonaric::ASRResult recognised;
    if (samples.size() < minimumSamples && !samples.empty()) {
        // A short "Yes." is a dictation too: trailing silence lets the recogniser take it.
        std::vector<float> padded(samples);
        padded.resize(minimumSamples, 0.0f);
        recognised = asrManager_->transcribe(padded, sonaric::AudioSource::microphone);
    } else {
        recognised = asrManager_->transcribe(samples, sonaric::AudioSource::microphone);
    }
    const auto finished = std::chrono::steady_clock::now();
    TranscriptionResult result;
    result.text = recognised.text;
    result.language = language == "auto" ? "en" : language;
    result.transcriptionDuration = std::chrono::duration<double>(finished - started).count();
    result.audioDuration = static_cast<double>(samples.size()) / 16000.0;
    result.engineName = name();
    result.timestamp = std::chrono::system_clock::now();
    return result;
}

}  // namespace murmly

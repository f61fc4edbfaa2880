#include "Sonaric/TTS/PocketTtsManager.hpp"

#include <fstream>

#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"

namespace sonaric {

PocketTtsManager::PocketTtsManager(std::string defaultVoice)
    : logger_("PocketTtsManager"), modelStore_(std::make_shared<PocketTtsModelStore>()), defaultVoice_(std::move(defaultVoice)) {}

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsModelStore::Sources sources)
    : logger_("PocketTtsManager"), modelStore_(std::make_shared<PocketTtsModelStore>(std::move(sources))),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    modelStore_->loadIfNeeded();
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
    logger_.notice("PocketTtsManager initialized");
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::run(const std::string& text, const std::optional<std::string>& voice,
                                                            const PocketTtsVoiceData* voiceData, float temperature, bool deEss) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
        name = voice.value_or(defaultVoice_);
    }
    PocketTtsSynthesizer::SynthesisResult result;
    PocketTtsSynthesizer::withModelStore(modelStore_, [&] {
        result = voiceData ? PocketTtsSynthesizer::synthesize(text, *voiceData, temperature, std::nullopt, deEss)
                           : PocketTtsSynthesizer::synthesize(text, name, temperature, std::nullopt, deEss);
    });
    return result;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice, float temperature,
                                                       bool deEss) {
    return run(text, voice, nullptr, temperature, deEss).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                                       bool deEss) {
    return run(text, std::nullopt, &voiceData, temperature, deEss).audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss) {
    return run(text, voice, nullptr, temperature, deEss);
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature, bool deEss) {
    const auto audio = run(text, voice, nullptr, temperature, deEss).audio;
    if (std::filesystem::exists(std::filesystem::symlink_status(outputURL))) std::filesystem::remove(outputURL);
    std::ofstream file(outputURL, std::ios::binary);
    file.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
    file.close();
    if (!file) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Cannot write " + outputURL.string());
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void PocketTtsManager::setDefaultVoice(const std::string& voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = voice;
}

std::string PocketTtsManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

bool PocketTtsManager::isMimiEncoderAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
    modelStore_->loadMimiEncoderIfNeeded();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *modelStore_->mimiEncoder());
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return PocketTtsVoiceCloner::cloneVoice(samples, *modelStore_->mimiEncoder());
}

void PocketTtsManager::saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile, const std::filesystem::path& saveTo) {
    auto voice = cloneVoice(audioFile);
    saveVoice(voice, saveTo);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadVoice(const std::filesystem::path& file) { return PocketTtsVoiceCloner::loadVoice(file); }

}  // namespace sonaric

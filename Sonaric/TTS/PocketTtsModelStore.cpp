#include "Sonaric/TTS/PocketTtsModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTtsResourceDownloader.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"

namespace sonaric {

namespace {

std::string secondsSince(std::chrono::steady_clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fs", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return text;
}

coreml::MLModelConfiguration configuration() {
    coreml::MLModelConfiguration config;
    config.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
    return config;
}

template <typename T>
const T& present(const T& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return value;
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore()
    : PocketTtsModelStore(Sources{&PocketTtsResourceDownloader::ensureModels, &PocketTtsResourceDownloader::ensureMimiEncoder}) {}

PocketTtsModelStore::PocketTtsModelStore(Sources sources)
    : sources_(std::move(sources)), logger_("com.sonaric.tts", "PocketTtsModelStore") {}

void PocketTtsModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    if (condStepModel_) return;
    repoDirectory_ = sources_.ensureModels();
    logger_.info("Loading PocketTTS CoreML models...");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<coreml::MLModel>> models;
    for (const char* folder : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc"}) {
        models.push_back(coreml::MLModel::load(*repoDirectory_ / folder, configuration()));
        logger_.info(std::string("Loaded ") + folder);
    }
    condStepModel_ = models[0];
    flowlmStepModel_ = models[1];
    flowDecoderModel_ = models[2];
    mimiDecoderModel_ = models[3];
    logger_.info("All PocketTTS models loaded in " + secondsSince(start));
    constantsBundle_ = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(*repoDirectory_));
    logger_.info("PocketTTS constants loaded");
    // Before any text is known: the first predictions' one-off costs, which would otherwise come
    // before the first audio of the first utterance. A model that cannot run says so when it is
    // used, with the synthesis's own error.
    try {
        PocketTtsSynthesizer::warmUp(*condStepModel_, *flowlmStepModel_, *flowDecoderModel_, *mimiDecoderModel_,
                                     PocketTtsSynthesizer::loadMimiInitialState(*repoDirectory_, &mimiDecoderModel_->modelDescription()));
    } catch (const std::exception& e) {
        logger_.debug(std::string("PocketTTS warm-up skipped: ") + e.what());
    }
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return present(condStepModel_, "PocketTTS cond_step model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return present(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return present(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return present(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    return present(constantsBundle_, "PocketTTS constants not loaded");
}

std::filesystem::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return *present(repoDirectory_, "PocketTTS repository not loaded");
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    std::lock_guard lock(mutex_);
    if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
    const auto& repo = *present(repoDirectory_, "PocketTTS repository not loaded");
    auto data = PocketTtsConstantsLoader::loadVoice(voice, repo);
    voiceCache_[voice] = data;
    return data;
}

PocketTtsSynthesizer::KVCacheState PocketTtsModelStore::voicePrefix(const PocketTtsVoiceData& voice,
                                                                    const std::function<PocketTtsSynthesizer::KVCacheState()>& prefill) {
    // Same prompt means the same bits: a prompt of NaNs or of negative zeros is its own voice.
    const auto samePrompt = [&](const PocketTtsVoiceData& kept) {
        return kept.promptLength == voice.promptLength && kept.audioPrompt.size() == voice.audioPrompt.size() &&
               std::memcmp(kept.audioPrompt.data(), voice.audioPrompt.data(), voice.audioPrompt.size() * sizeof(float)) == 0;
    };
    {
        std::lock_guard lock(mutex_);
        for (auto kept = voicePrefixes_.begin(); kept != voicePrefixes_.end(); ++kept) {
            if (!samePrompt(kept->first)) continue;
            voicePrefixes_.splice(voicePrefixes_.begin(), voicePrefixes_, kept);
            return voicePrefixes_.front().second;
        }
    }
    // Made outside the lock: it runs the conditioning step once per prompt frame.
    auto state = prefill();
    std::lock_guard lock(mutex_);
    voicePrefixes_.emplace_front(voice, state);
    if (voicePrefixes_.size() > keptVoicePrefixes) voicePrefixes_.pop_back();
    return state;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
    const auto encoderFolder = sources_.ensureMimiEncoder();
    if (!repoDirectory_) repoDirectory_ = encoderFolder.parent_path();
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    mimiEncoderModel_ = coreml::MLModel::load(encoderFolder, configuration());
    logger_.info("Mimi encoder loaded in " + secondsSince(start));
}

std::shared_ptr<coreml::MLModel> PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return present(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_ && std::filesystem::exists(*repoDirectory_ / "mimi_encoder.mlmodelc");
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::filesystem::path& audioFile) const {
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *mimiEncoder());
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) const {
    return PocketTtsVoiceCloner::cloneVoice(samples, *mimiEncoder());
}

}  // namespace sonaric

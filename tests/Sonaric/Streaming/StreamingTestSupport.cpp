#include "StreamingTestSupport.hpp"

#include "AsrTestSupport.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"

#include <fstream>
#include <stdexcept>

namespace sonaric::testing {

audio::AudioPCMBuffer floatBuffer(const std::vector<float>& samples, double rate) {
    auto format = audio::AudioFormat::makeStandard(rate, 1);
    auto buffer = audio::AudioPCMBuffer::make(*format, static_cast<audio::AudioFrameCount>(std::max<std::size_t>(samples.size(), 1)));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<audio::AudioFrameCount>(samples.size()));
    return *buffer;
}

audio::AudioPCMBuffer unconvertibleBuffer() {
    auto format = audio::AudioFormat::make(audio::AudioCommonFormat::pcmFormatInt16, 16000, 3, true);
    auto buffer = audio::AudioPCMBuffer::make(*format, 1600);
    buffer->setFrameLength(1600);
    return *buffer;
}

std::filesystem::path streamingFixtures() { return std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "streaming"; }

const nlohmann::json& streamingReference() {
    static const nlohmann::json reference = [] {
        std::ifstream file(streamingFixtures() / "reference.json");
        return nlohmann::json::parse(file);
    }();
    return reference;
}

std::vector<float> utteranceSamples() { return AudioConverter().resampleAudioFile(streamingFixtures() / "utterance.wav"); }

ScriptedChunkRecognizer::ScriptedChunkRecognizer(Script script, std::optional<AsrModels::Vocabulary> vocabulary)
    : script_(std::move(script)) {
    AsrModels models;
    models.vocabulary = vocabulary ? std::move(*vocabulary) : smallVocabulary();
    vocabularyHolder_.install(models);
}

void ScriptedChunkRecognizer::resetDecoderState(AudioSource) {
    std::lock_guard lock(mutex_);
    if (failingResets_ > 0) {
        --failingResets_;
        throw std::runtime_error("decoder reset failed");
    }
    ++resets_;
}

StreamingChunkResult ScriptedChunkRecognizer::transcribeStreamingChunk(const std::vector<float>& window, AudioSource,
                                                                                   const std::vector<int>& previousTokens,
                                                                                   bool isLastChunk) {
    int index;
    {
        std::lock_guard lock(mutex_);
        index = static_cast<int>(calls_.size());
        calls_.push_back({window.size(), window.empty() ? 0.0f : window.front(), previousTokens, isLastChunk});
    }
    if (beforeAnswer) beforeAnswer();
    return script_(index, window);
}

ASRResult ScriptedChunkRecognizer::assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& frames,
                                                  const std::vector<float>& confidences, double duration,
                                                  double processingTime) const {
    {
        std::lock_guard lock(mutex_);
        if (failingAssemblies_ > 0) {
            --failingAssemblies_;
            throw std::runtime_error("result assembly failed");
        }
    }
    return vocabularyHolder_.assembleResult(tokenIds, frames, confidences, {}, duration, processingTime);
}

std::string ScriptedChunkRecognizer::text(const std::vector<int>& tokenIds) const {
    return vocabularyHolder_.convertTokensToText(tokenIds, {}).first;
}

std::vector<ScriptedChunkRecognizer::Call> ScriptedChunkRecognizer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t ScriptedChunkRecognizer::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

int ScriptedChunkRecognizer::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

void ScriptedChunkRecognizer::failAssemblies(int count) {
    std::lock_guard lock(mutex_);
    failingAssemblies_ = count;
}

void ScriptedChunkRecognizer::failResets(int count) {
    std::lock_guard lock(mutex_);
    failingResets_ = count;
}

}  // namespace sonaric::testing

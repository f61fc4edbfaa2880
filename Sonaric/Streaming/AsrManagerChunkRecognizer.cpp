#include "Sonaric/Streaming/AsrManagerChunkRecognizer.hpp"

namespace sonaric {

AsrManagerChunkRecognizer::AsrManagerChunkRecognizer(const AsrModels& models)
    : manager_(std::make_unique<AsrManager>(ASRConfig::defaults())) {
    manager_->initialize(models);
}

void AsrManagerChunkRecognizer::resetDecoderState(AudioSource source) { manager_->resetDecoderState(source); }

AsrManager::StreamingChunkResult AsrManagerChunkRecognizer::transcribeStreamingChunk(const std::vector<float>& window,
                                                                                     AudioSource source,
                                                                                     const std::vector<int>& previousTokens,
                                                                                     bool isLastChunk) {
    return manager_->transcribeStreamingChunk(window, source, previousTokens, isLastChunk);
}

ASRResult AsrManagerChunkRecognizer::assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& frames,
                                                    const std::vector<float>& confidences, double duration,
                                                    double processingTime) const {
    return manager_->assembleResult(tokenIds, frames, confidences, {}, duration, processingTime);
}

std::string AsrManagerChunkRecognizer::text(const std::vector<int>& tokenIds) const {
    return manager_->convertTokensToText(tokenIds, {}).first;
}

}  // namespace sonaric

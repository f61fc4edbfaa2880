#pragma once

#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/Streaming/StreamingChunkRecognizer.hpp"

#include <memory>

namespace sonaric {

/// The offline Parakeet recogniser behind the streaming seam: one AsrManager with the default
/// configuration over the given models.
class AsrManagerChunkRecognizer final : public StreamingChunkRecognizer {
public:
    explicit AsrManagerChunkRecognizer(const AsrModels& models);

    void resetDecoderState(AudioSource source) override;
    AsrManager::StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& window, AudioSource source,
                                                              const std::vector<int>& previousTokens, bool isLastChunk) override;
    ASRResult assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& frames,
                             const std::vector<float>& confidences, double duration, double processingTime) const override;
    std::string text(const std::vector<int>& tokenIds) const override;
    /// The models take one window of AsrManager::windowSamples.
    std::optional<std::int64_t> maximumWindowSamples() const override { return AsrManager::windowSamples; }

    AsrManager& manager() { return *manager_; }

private:
    std::unique_ptr<AsrManager> manager_;
};

}  // namespace sonaric

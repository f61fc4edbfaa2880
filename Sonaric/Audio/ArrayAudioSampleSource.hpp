#pragma once

#include "Sonaric/Audio/StreamingAudioSampleSource.hpp"

#include <vector>

namespace sonaric {

/// Samples held in memory.
class ArrayAudioSampleSource final : public StreamingAudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples);

    const std::vector<float>& samples() const { return samples_; }

    std::int64_t sampleCount() const override;
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

private:
    std::vector<float> samples_;
};

}  // namespace sonaric

#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"

#include <utility>

namespace sonaric {

ArrayAudioSampleSource::ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

std::int64_t ArrayAudioSampleSource::sampleCount() const { return static_cast<std::int64_t>(samples_.size()); }

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    copyRange(samples_.data(), sampleCount(), destination, offset, count);
}

}  // namespace sonaric

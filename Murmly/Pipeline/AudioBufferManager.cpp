#include "Murmly/Pipeline/AudioBufferManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace murmly {
namespace {

std::int64_t samplesFor(double maxDuration) {
    const double product = maxDuration * AudioBufferManager::sampleRate;
    // 2^63 is exactly representable as a double; anything at or above it does not fit.
    if (!std::isfinite(product) || product < 0 || product >= 9223372036854775808.0) {
        throw std::invalid_argument("AudioBufferManager: invalid maximum duration " + std::to_string(maxDuration));
    }
    return static_cast<std::int64_t>(product);
}

// Room reserved up front: 30 s, which spares reallocation in ordinary dictations.
constexpr std::int64_t initialReservation = 480000;

}  // namespace

AudioBufferManager::AudioBufferManager(double maxDuration) : maxSamples_(samplesFor(maxDuration)) {
    samples_.reserve(static_cast<std::size_t>(std::min(maxSamples_, initialReservation)));
}

std::size_t AudioBufferManager::append(const std::vector<float>& samples) {
    std::lock_guard guard(lock_);
    const auto room = static_cast<std::size_t>(maxSamples_ - static_cast<std::int64_t>(samples_.size()));
    const std::size_t taken = std::min(samples.size(), room);
    samples_.insert(samples_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
    return taken;
}

std::vector<float> AudioBufferManager::getAndClear() {
    std::lock_guard guard(lock_);
    std::vector<float> recording(samples_.begin(), samples_.end());
    samples_.clear();
    return recording;
}

void AudioBufferManager::clear() {
    std::lock_guard guard(lock_);
    samples_.clear();
}

std::size_t AudioBufferManager::count() const {
    std::lock_guard guard(lock_);
    return samples_.size();
}

std::size_t AudioBufferManager::capacity() const {
    std::lock_guard guard(lock_);
    return samples_.capacity();
}

bool AudioBufferManager::isFull() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(samples_.size()) >= maxSamples_;
}

}  // namespace murmly

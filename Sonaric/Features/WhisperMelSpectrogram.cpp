#include "Sonaric/Features/WhisperMelSpectrogram.hpp"

namespace sonaric {

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : logMel_(accelerate::WhisperLogMel::htkFilterbank(nMels), nMels), fft_(nFFT) {}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audio) {
    const std::size_t n = audio.size();
    if (n < static_cast<std::size_t>(hopLength)) {
        return {};
    }
    const std::size_t frames = n / hopLength;
    energies_.resize(static_cast<std::size_t>(nMels) * frames);
    logMel_.logEnergies(audio.data(), n, 0, frames, energies_.data(), frames, fft_);
    accelerate::WhisperLogMel::normalise(energies_.data(), energies_.size(),
                                         accelerate::WhisperLogMel::largest(energies_.data(), energies_.size()));
    std::vector<std::vector<float>> rows(nMels);
    for (std::size_t b = 0; b < rows.size(); ++b) {
        const float* row = energies_.data() + b * frames;
        rows[b].assign(row, row + frames);
    }
    return rows;
}

}  // namespace sonaric

#include "Sonaric/Features/WhisperMelSpectrogram.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Platform/Accelerate/Window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonaric {

namespace {

double htkMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double htkHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// HTK-scale triangles between 0 and 8000 Hz, each scaled by 2 / (its width in Hz) so that all
// bands have the same area.
std::vector<float> htkFilterbank() {
    constexpr int nMels = WhisperMelSpectrogram::nMels;
    constexpr int bins = WhisperMelSpectrogram::binCount;
    const double melLow = htkMel(0.0);
    const double melHigh = htkMel(WhisperMelSpectrogram::sampleRate / 2.0);
    std::vector<double> edges(nMels + 2);
    for (int i = 0; i < nMels + 2; ++i) {
        edges[i] = htkHz(melLow + (melHigh - melLow) * i / (nMels + 1));
    }
    std::vector<float> filters(static_cast<std::size_t>(nMels) * bins, 0.0f);
    for (int i = 0; i < nMels; ++i) {
        const double lower = edges[i], centre = edges[i + 1], upper = edges[i + 2];
        for (int j = 0; j < bins; ++j) {
            const double f = static_cast<double>(WhisperMelSpectrogram::sampleRate) * j / WhisperMelSpectrogram::nFFT;
            const double rising = (f - lower) / (centre - lower);
            const double falling = (upper - f) / (upper - centre);
            const double weight = std::max(0.0, std::min(rising, falling)) * 2.0 / (upper - lower);
            filters[static_cast<std::size_t>(i) * bins + j] = static_cast<float>(weight);
        }
    }
    return filters;
}

}  // namespace

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(accelerate::hannWindow(nFFT, accelerate::WindowSymmetry::periodic)),
      melFilterbankFlat_(htkFilterbank()),
      bandFirstBin_(nMels, 0),
      bandEndBin_(nMels, 0),
      fft_(nFFT),
      windowedFrame_(nFFT, 0.0f),
      powerSpec_(binCount, 0.0f) {
    for (int b = 0; b < nMels; ++b) {
        const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(b) * binCount;
        int first = 0;
        while (first < binCount && row[first] == 0.0f) ++first;
        int end = binCount;
        while (end > first && row[end - 1] == 0.0f) --end;
        bandFirstBin_[b] = first;
        bandEndBin_[b] = end;
    }
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audio) {
    const std::size_t n = audio.size();
    if (n < static_cast<std::size_t>(hopLength)) {
        return {};
    }
    const std::size_t frames = n / hopLength;
    std::vector<std::vector<float>> rows(nMels, std::vector<float>(frames, 0.0f));
    constexpr float floorValue = 1e-10f;
    constexpr float ceilingValue = std::numeric_limits<float>::max();

    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t start = t * hopLength;
        const std::size_t available = std::min<std::size_t>(nFFT, n - start);
        accelerate::multiply(audio.data() + start, hannWindow_.data(), windowedFrame_.data(), available);
        std::fill(windowedFrame_.begin() + static_cast<std::ptrdiff_t>(available), windowedFrame_.end(), 0.0f);
        fft_.powerSpectrum(windowedFrame_.data(), powerSpec_.data());
        for (int b = 0; b < nMels; ++b) {
            const int first = bandFirstBin_[b];
            float energy = accelerate::dot(melFilterbankFlat_.data() + static_cast<std::size_t>(b) * binCount + first,
                                           powerSpec_.data() + first, static_cast<std::size_t>(bandEndBin_[b] - first));
            accelerate::clip(&energy, floorValue, ceilingValue, &energy, 1);
            rows[b][t] = std::log10(energy);
        }
    }

    // Whisper's range normalisation: nothing more than 8 (a factor of 10^8 in energy) below the
    // loudest value, then shifted and scaled to roughly [-1, 1].
    float largest = -std::numeric_limits<float>::infinity();
    for (const auto& row : rows) {
        largest = std::max(largest, accelerate::maximum(row.data(), row.size()));
    }
    for (auto& row : rows) {
        accelerate::clip(row.data(), largest - 8.0f, ceilingValue, row.data(), row.size());
        for (float& v : row) {
            v = (v + 4.0f) / 4.0f;
        }
    }
    return rows;
}

}  // namespace sonaric

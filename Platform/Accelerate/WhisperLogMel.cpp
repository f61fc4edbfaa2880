#include "Platform/Accelerate/WhisperLogMel.hpp"

#include "Platform/Accelerate/Window.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace accelerate {

namespace {

double htkMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double htkHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

}  // namespace

WhisperLogMel::WhisperLogMel(std::vector<float> filters, int melCount)
    : filters_(std::move(filters)),
      melCount_(melCount),
      hann_(accelerate::hannWindow(fftSize, WindowSymmetry::periodic)),
      bandFirst_(static_cast<std::size_t>(std::max(melCount, 0)), 0),
      bandEnd_(static_cast<std::size_t>(std::max(melCount, 0)), 0) {
    if (melCount < 0 || filters_.size() != static_cast<std::size_t>(melCount) * binCount) {
        throw std::invalid_argument("WhisperLogMel: the filterbank must hold " + std::to_string(binCount) +
                                    " weights for each band");
    }
    for (int m = 0; m < melCount_; ++m) {
        const float* row = filters_.data() + static_cast<std::size_t>(m) * binCount;
        int first = 0;
        while (first < binCount && row[first] == 0.0f) ++first;
        int end = binCount;
        while (end > first && row[end - 1] == 0.0f) --end;
        bandFirst_[static_cast<std::size_t>(m)] = first;
        bandEnd_[static_cast<std::size_t>(m)] = end;
    }
}

std::vector<float> WhisperLogMel::htkFilterbank(int melCount) {
    const double melLow = htkMel(0.0);
    const double melHigh = htkMel(sampleRate / 2.0);
    std::vector<double> edges(static_cast<std::size_t>(melCount) + 2);
    for (int i = 0; i < melCount + 2; ++i) {
        edges[static_cast<std::size_t>(i)] = htkHz(melLow + (melHigh - melLow) * i / (melCount + 1));
    }
    std::vector<float> filters(static_cast<std::size_t>(melCount) * binCount, 0.0f);
    for (int i = 0; i < melCount; ++i) {
        const double lower = edges[static_cast<std::size_t>(i)], centre = edges[static_cast<std::size_t>(i) + 1],
                     upper = edges[static_cast<std::size_t>(i) + 2];
        for (int j = 0; j < binCount; ++j) {
            const double f = static_cast<double>(sampleRate) * j / fftSize;
            const double rising = (f - lower) / (centre - lower);
            const double falling = (upper - f) / (upper - centre);
            const double weight = std::max(0.0, std::min(rising, falling)) * 2.0 / (upper - lower);
            filters[static_cast<std::size_t>(i) * binCount + static_cast<std::size_t>(j)] = static_cast<float>(weight);
        }
    }
    return filters;
}

void WhisperLogMel::logEnergies(const float* signal, std::size_t length, std::size_t firstFrame, std::size_t endFrame,
                                float* out, std::size_t rowStride, RealFFT& fft) const {
    if (fft.length() != static_cast<std::size_t>(fftSize)) {
        throw std::invalid_argument("WhisperLogMel: the transform must have length 400");
    }
    std::vector<float> in(fftSize);
    std::vector<float> real(binCount);
    std::vector<float> imaginary(binCount);
    std::vector<double> power(binCount);
    for (std::size_t f = firstFrame; f < endFrame; ++f) {
        const std::size_t start = f * hopLength;
        for (std::size_t n = 0; n < static_cast<std::size_t>(fftSize); ++n) {
            const std::size_t at = start + n;
            in[n] = at < length ? signal[at] * hann_[n] : 0.0f;
        }
        fft.forward(in.data(), real.data(), imaginary.data());
        for (std::size_t k = 0; k < static_cast<std::size_t>(binCount); ++k) {
            power[k] = static_cast<double>(real[k]) * real[k] + static_cast<double>(imaginary[k]) * imaginary[k];
        }
        for (int m = 0; m < melCount_; ++m) {
            const float* filter = filters_.data() + static_cast<std::size_t>(m) * binCount;
            // Bins outside the band add exact zeros: leaving them out changes no sum.
            double sum = 0.0;
            for (int k = bandFirst_[static_cast<std::size_t>(m)]; k < bandEnd_[static_cast<std::size_t>(m)]; ++k) {
                sum += filter[k] * power[static_cast<std::size_t>(k)];
            }
            out[static_cast<std::size_t>(m) * rowStride + f] = static_cast<float>(std::log10(std::max(sum, 1e-10)));
        }
    }
}

float WhisperLogMel::largest(const float* values, std::size_t count) {
    float result = logFloor;
    for (std::size_t i = 0; i < count; ++i) result = std::max(result, values[i]);
    return result;
}

void WhisperLogMel::normalise(float* values, std::size_t count, float largest) {
    const float floor = largest - 8.0f;
    for (std::size_t i = 0; i < count; ++i) values[i] = (std::max(values[i], floor) + 4.0f) / 4.0f;
}

}  // namespace accelerate

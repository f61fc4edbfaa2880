#include "Sonaric/Features/NeMoMelSpectrogram.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Platform/Accelerate/Window.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace sonaric {

namespace {

constexpr int paddingEachSide = NeMoMelSpectrogram::nFFT / 2;                                      // 256
constexpr int windowOffset = (NeMoMelSpectrogram::nFFT - NeMoMelSpectrogram::winLength) / 2;     // 56

// Slaney's mel scale: linear below 1 kHz, logarithmic above, evaluated in float.
struct SlaneyScale {
    float linearStep = 200.0f / 3.0f;
    float logThresholdHz = 1000.0f;
    float logThresholdMel = 1000.0f / (200.0f / 3.0f);
    float logStep = std::log(6.4f) / 27.0f;

    float mel(float hz) const {
        return hz < logThresholdHz ? hz / linearStep : logThresholdMel + std::log(hz / logThresholdHz) / logStep;
    }
    float hz(float mel) const {
        return mel < logThresholdMel ? linearStep * mel : logThresholdHz * std::exp(logStep * (mel - logThresholdMel));
    }
};

std::vector<std::vector<float>> slaneyFilterbank() {
    constexpr int nMels = NeMoMelSpectrogram::nMels;
    constexpr int bins = NeMoMelSpectrogram::binCount;
    const SlaneyScale scale;
    const float melLow = scale.mel(NeMoMelSpectrogram::fMin);
    const float melHigh = scale.mel(NeMoMelSpectrogram::fMax);
    std::vector<float> edges(nMels + 2);
    for (int i = 0; i < nMels + 2; ++i) {
        edges[i] = scale.hz(melLow + (melHigh - melLow) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    }
    std::vector<float> binHz(bins);
    for (int j = 0; j < bins; ++j) {
        binHz[j] = static_cast<float>(NeMoMelSpectrogram::sampleRate) * static_cast<float>(j) /
                   static_cast<float>(NeMoMelSpectrogram::nFFT);
    }
    std::vector<std::vector<float>> filters(nMels, std::vector<float>(bins, 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float lower = edges[i], centre = edges[i + 1], upper = edges[i + 2];
        const float area = 2.0f / (upper - lower);  // Slaney normalisation: each band has the same area
        for (int j = 0; j < bins; ++j) {
            const float f = binHz[j];
            if (f >= lower && f < centre) {
                filters[i][j] = area * (f - lower) / (centre - lower);
            } else if (f >= centre && f <= upper) {
                filters[i][j] = area * (upper - f) / (upper - centre);
            }
        }
    }
    return filters;
}

}  // namespace

NeMoMelSpectrogram::NeMoMelSpectrogram()
    : hannWindow_(accelerate::hannWindow(winLength, accelerate::WindowSymmetry::symmetric)),
      melFilterbank_(slaneyFilterbank()),
      bandFirstBin_(nMels, 0),
      bandEndBin_(nMels, 0),
      powerSpec_(binCount, 0.0f),
      frame_(nFFT, 0.0f) {
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * binCount);
    for (int b = 0; b < nMels; ++b) {
        const auto& row = melFilterbank_[b];
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; });
        if (first != row.end()) {
            bandFirstBin_[b] = static_cast<int>(first - row.begin());
            bandEndBin_[b] = static_cast<int>(row.rend() - last);
        }
    }
    try {
        fftSetup_.emplace(nFFT);
    } catch (const std::exception& error) {
        // Without a transform every power value is zero; say so instead of failing silently.
        AppLogger("NeMoMelSpectrogram").error(std::string("Could not create the 512-point transform: ") + error.what());
    }
}

void NeMoMelSpectrogram::powerSpectrum(const float* frame, float* power) {
    if (fftSetup_) {
        fftSetup_->powerSpectrum(frame, power);
    } else {
        std::fill(power, power + binCount, 0.0f);
    }
}

float NeMoMelSpectrogram::bandEnergy(int band, const float* power) const {
    const int first = bandFirstBin_[band];
    return accelerate::dot(melFilterbankFlat_.data() + static_cast<std::size_t>(band) * binCount + first, power + first,
                           static_cast<std::size_t>(bandEndBin_[band] - first));
}

std::vector<float> NeMoMelSpectrogram::preEmphasisedPadded(std::span<const float> audio, float lastAudioSample) const {
    const std::size_t n = audio.size();
    std::vector<float> padded(n + 2 * paddingEachSide, 0.0f);
    if (n == 0) return padded;
    float* out = padded.data() + paddingEachSide;
    out[0] = audio[0] - preemph * lastAudioSample;
    for (std::size_t k = 1; k < n; ++k) {
        out[k] = audio[k - 1] * (-preemph) + audio[k];
    }
    return padded;
}

void NeMoMelSpectrogram::centredFrame(const std::vector<float>& padded, int t, float* out, std::size_t stride) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    const std::size_t start = static_cast<std::size_t>(t) * hopLength + windowOffset;
    if (start < padded.size()) {
        const std::size_t available = std::min<std::size_t>(winLength, padded.size() - start);
        accelerate::multiply(padded.data() + start, hannWindow_.data(), frame_.data() + windowOffset, available);
    }
    powerSpectrum(frame_.data(), powerSpec_.data());
    for (int b = 0; b < nMels; ++b) {
        out[static_cast<std::size_t>(b) * stride] = std::log(bandEnergy(b, powerSpec_.data()) + logZeroGuard);
    }
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlatCentered(std::span<const float> audio,
                                                                       float lastAudioSample) {
    // Nothing to centre a frame on: report no valid frame rather than invent one.
    if (audio.empty()) {
        return {std::vector<float>(nMels, 0.0f), 0, 1};
    }
    const std::vector<float> padded = preEmphasisedPadded(audio, lastAudioSample);
    const int frames = static_cast<int>((audio.size() + nFFT - winLength) / hopLength) + 1;
    FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels) * frames), frames, frames};
    for (int t = 0; t < frames; ++t) {
        centredFrame(padded, t, result.mel.data() + t, static_cast<std::size_t>(frames));
    }
    return result;
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    if (audio.size() < static_cast<std::size_t>(hopLength)) {
        return {std::vector<float>(nMels, 0.0f), 0, 1};
    }
    const std::vector<float> padded = preEmphasisedPadded(audio, lastAudioSample);
    const int frames = static_cast<int>(audio.size() / hopLength);
    FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels) * frames), frames, frames};
    for (int t = 0; t < frames; ++t) {
        centredFrame(padded, t, result.mel.data() + static_cast<std::size_t>(t) * nMels, 1);
    }
    return result;
}

NeMoMelSpectrogram::MatrixResult NeMoMelSpectrogram::compute(std::span<const float> audio) {
    const std::size_t n = audio.size();
    if (n < 241) {
        return {};
    }
    // (n - 400) / 160 truncated toward zero, plus one: 241 ... 559 samples give one frame.
    const long long shortfall = static_cast<long long>(n) - winLength;
    const int frames = static_cast<int>(shortfall / hopLength) + 1;
    std::vector<std::vector<float>> matrix(nMels, std::vector<float>(frames));
    std::vector<float> buffer(nFFT);
    std::vector<float> power(binCount);
    for (int t = 0; t < frames; ++t) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        const std::size_t start = static_cast<std::size_t>(t) * hopLength;
        const std::size_t available = std::min<std::size_t>(winLength, n - start);
        accelerate::multiply(audio.data() + start, hannWindow_.data(), buffer.data(), available);
        powerSpectrum(buffer.data(), power.data());
        for (int b = 0; b < nMels; ++b) {
            matrix[b][t] = std::log(std::max(bandEnergy(b, power.data()), 1e-10f));
        }
    }
    MatrixResult result;
    result.mel.push_back(std::move(matrix));
    result.numFrames = frames;
    return result;
}

}  // namespace sonaric

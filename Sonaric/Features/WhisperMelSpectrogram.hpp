#pragma once

#include "Platform/Accelerate/RealFFT.hpp"

#include <span>
#include <vector>

namespace sonaric {

/// The 128-band log-mel spectrogram that Whisper-style audio encoders take: 400-sample
/// periodic Hann frames every 160 samples of 16 kHz audio, power spectra over 201 bins, an
/// HTK-scale mel filterbank with area normalisation, log10 and Whisper's range normalisation
/// (values at most 8 below the largest, then (v + 4) / 4).
///
/// Tables are built once; every call reuses scratch buffers, so one instance must never serve
/// two threads at once.
class WhisperMelSpectrogram {
public:
    static constexpr int nFFT = 400;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 128;
    static constexpr int sampleRate = 16000;
    /// nFFT / 2 + 1 frequency bins, 40 Hz apart.
    static constexpr int binCount = nFFT / 2 + 1;

    /// Throws std::runtime_error if the 400-point transform cannot be created.
    WhisperMelSpectrogram();

    /// `nMels` rows (lowest band first) of ⌊N / 160⌋ values each (frames in time order);
    /// frame t covers samples 160 t ... 160 t + 399, zero-filled past the end, without
    /// centring. Fewer than 160 samples give an empty result (no rows).
    std::vector<std::vector<float>> compute(std::span<const float> audio);

    const std::vector<float>& hannWindow() const { return hannWindow_; }
    /// nMels x binCount filter weights, row by row.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

private:
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;
    // Each triangular filter is non-zero only over bins [bandFirstBin_[b], bandEndBin_[b]).
    std::vector<int> bandFirstBin_;
    std::vector<int> bandEndBin_;
    accelerate::RealFFT fft_;
    std::vector<float> windowedFrame_;
    std::vector<float> powerSpec_;
};

}  // namespace sonaric

#pragma once

#include "Platform/Accelerate/RealFFT.hpp"
#include "Platform/Accelerate/WhisperLogMel.hpp"

#include <span>
#include <vector>

namespace sonaric {

/// The 128-band log-mel spectrogram that Whisper-style audio encoders take: Whisper's log-mel
/// front end (accelerate::WhisperLogMel: 400-sample periodic Hann frames every 160 samples of
/// 16 kHz audio, power spectra over 201 bins, log10 and Whisper's range normalisation) with an
/// HTK-scale mel filterbank with area normalisation, without centring or padding.
///
/// Tables are built once; every call reuses scratch buffers, so one instance must never serve
/// two threads at once.
class WhisperMelSpectrogram {
public:
    static constexpr int nFFT = accelerate::WhisperLogMel::fftSize;
    static constexpr int hopLength = accelerate::WhisperLogMel::hopLength;
    static constexpr int nMels = 128;
    static constexpr int sampleRate = accelerate::WhisperLogMel::sampleRate;
    /// nFFT / 2 + 1 frequency bins, 40 Hz apart.
    static constexpr int binCount = accelerate::WhisperLogMel::binCount;

    /// Throws std::runtime_error if the 400-point transform cannot be created.
    WhisperMelSpectrogram();

    /// `nMels` rows (lowest band first) of ⌊N / 160⌋ values each (frames in time order);
    /// frame t covers samples 160 t ... 160 t + 399, zero-filled past the end, without
    /// centring. Fewer than 160 samples give an empty result (no rows).
    std::vector<std::vector<float>> compute(std::span<const float> audio);

    const std::vector<float>& hannWindow() const { return logMel_.hannWindow(); }
    /// nMels x binCount filter weights, row by row.
    const std::vector<float>& melFilterbankFlat() const { return logMel_.filters(); }

private:
    accelerate::WhisperLogMel logMel_;
    accelerate::RealFFT fft_;
    std::vector<float> energies_;  // nMels x frames, row-major by band
};

}  // namespace sonaric

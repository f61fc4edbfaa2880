#pragma once

#include "Platform/Accelerate/RealFFT.hpp"

#include <cstddef>
#include <vector>

namespace accelerate {

/// Whisper's log-mel front end, shared by the Whisper runtime and the toolkit's Whisper-style
/// encoders: 400-sample periodic Hann frames every 160 samples of 16 kHz audio, the power of
/// 201 frequency bins (in double precision, so that the mel sums lose nothing to rounding), a
/// mel filterbank, log10 with a floor of 1e-10, and Whisper's range normalisation. Framing
/// (centring, padding, how many frames) is the caller's.
///
/// The tables are made once; `logEnergies` may run on several threads at once, each with its
/// own transform.
class WhisperLogMel {
public:
    static constexpr int fftSize = 400;
    static constexpr int hopLength = 160;
    static constexpr int binCount = fftSize / 2 + 1;
    static constexpr int sampleRate = 16000;
    /// log10 of the smallest energy kept: what silence gives.
    static constexpr float logFloor = -10.0f;

    /// `filters` holds `melCount` x 201 weights, row-major by band, none negative. Throws
    /// std::invalid_argument for another size or a negative count.
    WhisperLogMel(std::vector<float> filters, int melCount);

    /// HTK-scale triangles between 0 and 8000 Hz, each scaled by 2 / (its width in Hz) so that
    /// all bands have the same area: melCount x 201, row-major by band.
    static std::vector<float> htkFilterbank(int melCount);

    int melCount() const { return melCount_; }
    const std::vector<float>& filters() const { return filters_; }
    const std::vector<float>& hannWindow() const { return hann_; }

    /// The log10 mel energies of frames [firstFrame, endFrame): frame f windows `signal`
    /// [160 f, 160 f + 400), zero past `length`. Band m of frame f goes to out[m * rowStride + f].
    /// `fft` must have length 400 (std::invalid_argument otherwise).
    void logEnergies(const float* signal, std::size_t length, std::size_t firstFrame, std::size_t endFrame, float* out,
                     std::size_t rowStride, RealFFT& fft) const;

    /// The largest of `count` values, but at least logFloor.
    static float largest(const float* values, std::size_t count);
    /// Whisper's range normalisation in place: nothing more than 8 (a factor of 10^8 in energy)
    /// below `largest`, then (v + 4) / 4, roughly [-1, 1].
    static void normalise(float* values, std::size_t count, float largest);

private:
    std::vector<float> filters_;
    int melCount_;
    std::vector<float> hann_;
    // Band m's weights are non-zero only over bins [bandFirst_[m], bandEnd_[m]): sums skip the rest.
    std::vector<int> bandFirst_;
    std::vector<int> bandEnd_;
};

}  // namespace accelerate

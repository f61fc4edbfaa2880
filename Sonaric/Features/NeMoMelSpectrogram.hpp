#pragma once

#include "Platform/Accelerate/RealFFT.hpp"

#include <optional>
#include <span>
#include <vector>

namespace sonaric {

/// NeMo-style log-mel features of 16 kHz mono audio: pre-emphasis, 400-sample symmetric Hann
/// frames every 160 samples in a 512-point transform, a 128-band Slaney mel filterbank over
/// 0 ... 8000 Hz and a natural logarithm. No dither and no normalisation: the logarithms are
/// returned as they are.
///
/// Window, filterbank and transform are built once; the computations reuse scratch buffers,
/// so one instance must never serve two threads at once. Give each user its own instance.
class NeMoMelSpectrogram {
public:
    /// Features as one flat array, with the number of valid frames (`melLength`) and the frame
    /// dimension of `mel` (`numFrames`).
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };

    /// One matrix of `nMels` rows (bands) by `numFrames` columns (frames), wrapped in an outer
    /// array of one element (empty when there are no frames).
    struct MatrixResult {
        std::vector<std::vector<std::vector<float>>> mel;
        int numFrames = 0;
    };

    static constexpr int sampleRate = 16000;
    static constexpr int nFFT = 512;
    static constexpr int hopLength = 160;
    static constexpr int winLength = 400;
    static constexpr int nMels = 128;
    static constexpr float fMin = 0.0f;
    static constexpr float fMax = 8000.0f;
    static constexpr float preemph = 0.97f;
    /// 2^-24, added to every band energy before the logarithm.
    static constexpr float logZeroGuard = 5.9604645e-8f;
    static constexpr float logZero = 0.0f;
    /// nFFT / 2 + 1 frequency bins.
    static constexpr int binCount = nFFT / 2 + 1;

    NeMoMelSpectrogram();

    /// Centred frames of a stream chunk: frame t is centred on input sample 160 t, with 256
    /// zeros of padding on either side of the pre-emphasised signal; ⌊(N + 112) / 160⌋ + 1
    /// frames, band-major (`mel[b * T + t]`). `lastAudioSample` is the sample that preceded
    /// the chunk (0 when there is none). An empty chunk gives `nMels` zeros, `melLength` 0 and
    /// `numFrames` 1.
    FlatResult computeFlatCentered(std::span<const float> audio, float lastAudioSample);

    /// The same frames, but only ⌊N / 160⌋ of them, frame-major (`mel[t * nMels + b]`).
    /// Inputs of 159 samples or fewer give `nMels` zeros, `melLength` 0 and `numFrames` 1.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);

    /// Frames without pre-emphasis or centring (frame t starts at sample 160 t), with the
    /// logarithm floored at ln(1e-10). Fewer than 241 samples give no frames.
    MatrixResult compute(std::span<const float> audio);

    const std::vector<float>& hannWindow() const { return hannWindow_; }
    const std::vector<std::vector<float>>& melFilterbank() const { return melFilterbank_; }
    /// `melFilterbank` row by row: nMels x binCount weights.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

private:
    /// The pre-emphasised samples with 256 zeros on either side.
    std::vector<float> preEmphasisedPadded(std::span<const float> audio, float lastAudioSample) const;
    /// Log-mel values of centred frame t, written to out[b * stride] for every band b.
    void centredFrame(const std::vector<float>& padded, int t, float* out, std::size_t stride);
    /// powerSpec = |DFT(frame)|^2, or zeros when no transform could be created.
    void powerSpectrum(const float* frame, float* power);
    /// The energy of band b: its filter weights times the power spectrum.
    float bandEnergy(int band, const float* power) const;

    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // The filters are triangles a few bins wide: each band multiplies only bins
    // [bandFirstBin_[b], bandEndBin_[b]), the only ones whose weight is not zero.
    std::vector<int> bandFirstBin_;
    std::vector<int> bandEndBin_;
    std::optional<accelerate::RealFFT> fftSetup_;
    std::vector<float> powerSpec_;
    std::vector<float> frame_;
};

}  // namespace sonaric

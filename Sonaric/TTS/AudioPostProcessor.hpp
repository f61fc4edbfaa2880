#pragma once

#include <vector>

namespace sonaric {

/// Clean-up of synthesised speech, in place, in 32-bit float: a first-order high-pass against
/// rumble and DC, a high-shelf biquad that tames sibilance, an optional first-order low-pass.
/// Every filter starts from silence on each call.
class AudioPostProcessor {
public:
    AudioPostProcessor() = delete;

    /// High-pass at 80 Hz; the 6 kHz shelf only for a gain below 0 dB and 3 samples or more;
    /// low-pass at 10 kHz only when asked.
    static void postProcess(std::vector<float>& samples, float sampleRate, float deEssGainDb, bool applyLowPass);
    static void highShelf(std::vector<float>& samples, float sampleRate, float frequency, float gainDb);
    static void highPass(std::vector<float>& samples, float sampleRate, float cutoff);
    static void lowPass(std::vector<float>& samples, float sampleRate, float cutoff);
};

}  // namespace sonaric

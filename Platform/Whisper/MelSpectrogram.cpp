#include "Platform/Whisper/MelSpectrogram.hpp"

#include "Platform/Accelerate/WhisperLogMel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace whisper {

namespace {

constexpr std::size_t kPadding = 30 * MelSpectrogram::kSampleRate;

}  // namespace

std::vector<accelerate::RealFFT> MelSpectrogram::makeTransforms(int participants) {
    std::vector<accelerate::RealFFT> transforms;
    transforms.reserve(static_cast<std::size_t>(std::max(1, participants)));
    for (int i = 0; i < std::max(1, participants); ++i) {
        transforms.emplace_back(kFftSize);
    }
    return transforms;
}

MelSpectrogram MelSpectrogram::compute(const float* samples, std::size_t count, const std::vector<float>& filters,
                                       int nMel, compute::ThreadPool& pool) {
    std::vector<accelerate::RealFFT> transforms = makeTransforms(pool.threads());
    return compute(samples, count, filters, nMel, pool, transforms);
}

MelSpectrogram MelSpectrogram::compute(const float* samples, std::size_t count, const std::vector<float>& filters,
                                       int nMel, compute::ThreadPool& pool, std::vector<accelerate::RealFFT>& transforms) {
    if (transforms.size() < static_cast<std::size_t>(pool.threads())) {
        throw std::invalid_argument("MelSpectrogram: one transform per thread is needed");
    }
    for (const accelerate::RealFFT& fft : transforms) {
        if (fft.length() != static_cast<std::size_t>(kFftSize)) {
            throw std::invalid_argument("MelSpectrogram: the transforms must have length 400");
        }
    }
    MelSpectrogram mel;
    mel.nMel = nMel;
    mel.nLen = static_cast<int>((count + kPadding) / kHop);
    mel.nLenOrg = count + 200 >= kFftSize ? static_cast<int>(1 + (count + 200 - kFftSize) / kHop) : 0;
    mel.data.assign(static_cast<std::size_t>(nMel) * static_cast<std::size_t>(mel.nLen), accelerate::WhisperLogMel::logFloor);

    // The padded signal: a reflection of the first 200 samples, the audio, then zeros.
    const std::size_t half = kFftSize / 2;
    std::vector<float> padded(half + count + kFftSize, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        padded[half + i] = samples[i];
    }
    for (std::size_t r = 1; r <= std::min<std::size_t>(half, count > 0 ? count - 1 : 0); ++r) {
        padded[half - r] = samples[r];
    }
    const accelerate::WhisperLogMel logMel(filters, nMel);
    // Frames that start beyond the last non-zero sample are silent and stay at the log floor.
    const std::size_t audibleEnd = half + count;
    const std::size_t audibleFrames = std::min<std::size_t>(static_cast<std::size_t>(mel.nLen), (audibleEnd + kHop - 1) / kHop);

    pool.parallelFor(audibleFrames, 16, [&](std::size_t begin, std::size_t end, int participant) {
        logMel.logEnergies(padded.data(), padded.size(), begin, end, mel.data.data(), static_cast<std::size_t>(mel.nLen),
                           transforms[static_cast<std::size_t>(participant)]);
    });

    accelerate::WhisperLogMel::normalise(mel.data.data(), mel.data.size(),
                                         accelerate::WhisperLogMel::largest(mel.data.data(), mel.data.size()));
    return mel;
}

std::vector<float> MelSpectrogram::window(int offset) const {
    std::vector<float> out(static_cast<std::size_t>(nMel) * kWindowFrames, 0.0f);
    for (int m = 0; m < nMel; ++m) {
        for (int t = 0; t < kWindowFrames; ++t) {
            const int f = offset + t;
            if (f >= 0 && f < nLen) {
                out[static_cast<std::size_t>(m) * kWindowFrames + static_cast<std::size_t>(t)] =
                    data[static_cast<std::size_t>(m) * static_cast<std::size_t>(nLen) + static_cast<std::size_t>(f)];
            }
        }
    }
    return out;
}

}  // namespace whisper

#pragma once

#include "Platform/Accelerate/RealFFT.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <cstddef>
#include <vector>

namespace whisper {

/// Whisper's log-mel front end: 25 ms Hann frames every 10 ms over the audio followed by 30 s of
/// silence, mel filters from the model file, log10, clipped to 8 below the maximum and scaled.
struct MelSpectrogram {
    static constexpr int kSampleRate = 16000;
    static constexpr int kFftSize = 400;
    static constexpr int kHop = 160;
    static constexpr int kFftBins = 201;
    static constexpr int kWindowFrames = 3000;

    int nMel = 0;
    int nLen = 0;     // frames, the 30 s of padding included
    int nLenOrg = 0;  // frames that hold audio
    std::vector<float> data;  // nMel x nLen, row-major by band

    /// `filters` holds nMel x 201 weights, row-major by band. `transforms` holds one transform of
    /// `kFftSize` per participant of the pool (see `makeTransforms`), made once and reused; throws
    /// std::invalid_argument when there are too few or they have another length.
    static MelSpectrogram compute(const float* samples, std::size_t count, const std::vector<float>& filters, int nMel,
                                  compute::ThreadPool& pool, std::vector<accelerate::RealFFT>& transforms);
    /// The same with transforms made for this call only.
    static MelSpectrogram compute(const float* samples, std::size_t count, const std::vector<float>& filters, int nMel,
                                  compute::ThreadPool& pool);

    /// One `kFftSize` transform for each of `participants` threads.
    static std::vector<accelerate::RealFFT> makeTransforms(int participants);

    /// The 3000 frames starting at `offset`, zero past the end: nMel x 3000, row-major by band.
    std::vector<float> window(int offset) const;
};

}  // namespace whisper

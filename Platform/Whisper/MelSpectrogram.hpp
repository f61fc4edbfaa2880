#pragma once

#include "Platform/Accelerate/RealFFT.hpp"
#include "Platform/Accelerate/WhisperLogMel.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <cstddef>
#include <vector>

namespace whisper {

/// Whisper's log-mel front end (accelerate::WhisperLogMel) over the audio centred by a reflection
/// of its first 200 samples and followed by 30 s of silence, with the mel filters of the model file.
struct MelSpectrogram {
    static constexpr int kSampleRate = accelerate::WhisperLogMel::sampleRate;
    static constexpr int kFftSize = accelerate::WhisperLogMel::fftSize;
    static constexpr int kHop = accelerate::WhisperLogMel::hopLength;
    static constexpr int kFftBins = accelerate::WhisperLogMel::binCount;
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

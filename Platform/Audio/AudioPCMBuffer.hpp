#pragma once

#include "Platform/Audio/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace audio {

/// A count of frames (one sample of every channel).
using AudioFrameCount = std::uint32_t;
/// A frame position in a file.
using AudioFramePosition = std::int64_t;

/// A block of PCM audio in one format: room for `frameCapacity` frames, of which the first
/// `frameLength` are valid. A non-interleaved buffer has one data block per channel; an
/// interleaved one has a single block whose samples step by `stride` (the channel count).
/// Copies are deep.
class AudioPCMBuffer {
public:
    /// Nothing when the storage cannot be allocated. A capacity of 0 is allowed.
    static std::optional<AudioPCMBuffer> make(const AudioFormat& format, AudioFrameCount frameCapacity);

    AudioPCMBuffer(const AudioPCMBuffer& other);
    AudioPCMBuffer& operator=(const AudioPCMBuffer& other);
    AudioPCMBuffer(AudioPCMBuffer&& other) noexcept = default;
    AudioPCMBuffer& operator=(AudioPCMBuffer&& other) noexcept = default;

    const AudioFormat& format() const { return format_; }
    AudioFrameCount frameCapacity() const { return frameCapacity_; }
    AudioFrameCount frameLength() const { return frameLength_; }
    /// Throws std::out_of_range for a length above the capacity.
    void setFrameLength(AudioFrameCount frameLength);

    /// Samples between two consecutive frames of one channel: the channel count when
    /// interleaved, 1 otherwise.
    std::size_t stride() const;
    /// Number of data blocks: 1 when interleaved, the channel count otherwise.
    std::size_t bufferCount() const;

    /// Per-block data pointers of the matching sample type, or nullptr when the buffer holds
    /// another type.
    float* const* floatChannelData();
    const float* const* floatChannelData() const;
    std::int16_t* const* int16ChannelData();
    const std::int16_t* const* int16ChannelData() const;
    std::int32_t* const* int32ChannelData();
    const std::int32_t* const* int32ChannelData() const;
    double* const* float64ChannelData();
    const double* const* float64ChannelData() const;

private:
    AudioPCMBuffer(const AudioFormat& format, AudioFrameCount frameCapacity);
    void bindPointers();

    AudioFormat format_;
    AudioFrameCount frameCapacity_ = 0;
    AudioFrameCount frameLength_ = 0;
    // 8-byte words keep every sample type aligned. Not cleared on creation: only the first
    // `frameLength` frames are meaningful, and a whole file's buffer is filled right away.
    struct FreeStorage {
        void operator()(std::uint64_t* words) const;
    };
    std::unique_ptr<std::uint64_t[], FreeStorage> storage_;
    std::size_t storageWords_ = 0;
    std::vector<float*> float32_;
    std::vector<std::int16_t*> int16_;
    std::vector<std::int32_t*> int32_;
    std::vector<double*> float64_;
};

}  // namespace audio

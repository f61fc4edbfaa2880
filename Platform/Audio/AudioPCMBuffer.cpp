#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace audio {

namespace {

/// Samples in one data block, padded to whole 8-byte words.
std::size_t wordsPerBlock(const AudioFormat& format, AudioFrameCount capacity) {
    const std::size_t samples =
        static_cast<std::size_t>(capacity) * (format.isInterleaved() ? format.channelCount() : 1);
    const std::size_t bytes = samples * bytesPerSample(format.commonFormat());
    return (bytes + 7) / 8;
}

/// Storage for `words` 8-byte words, not cleared. Large buffers (a whole file) are aligned to
/// 2 MiB and offered huge pages: filling them then costs a few hundred page faults instead of
/// tens of thousands.
std::uint64_t* allocateWords(std::size_t words) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    const std::size_t bytes = std::max<std::size_t>(words, 1) * sizeof(std::uint64_t);
    if (bytes < 2 * hugePage) {
        void* memory = std::malloc(bytes);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<std::uint64_t*>(memory);
    }
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* memory = std::aligned_alloc(hugePage, rounded);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    ::madvise(memory, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
    return static_cast<std::uint64_t*>(memory);
}

template <typename T>
const T* const* constView(const std::vector<T*>& pointers) {
    return pointers.empty() ? nullptr : pointers.data();
}

template <typename T>
T* const* mutableView(std::vector<T*>& pointers) {
    return pointers.empty() ? nullptr : pointers.data();
}

}  // namespace

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, AudioFrameCount frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    storageWords_ = wordsPerBlock(format, frameCapacity) * bufferCount();
    storage_.reset(allocateWords(storageWords_));
    bindPointers();
}

std::optional<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format, AudioFrameCount frameCapacity) {
    try {
        return AudioPCMBuffer(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

AudioPCMBuffer::AudioPCMBuffer(const AudioPCMBuffer& other)
    : format_(other.format_), frameCapacity_(other.frameCapacity_), frameLength_(other.frameLength_),
      storage_(allocateWords(other.storageWords_)),
      storageWords_(other.storageWords_) {
    std::copy_n(other.storage_.get(), storageWords_, storage_.get());
    bindPointers();
}

AudioPCMBuffer& AudioPCMBuffer::operator=(const AudioPCMBuffer& other) {
    if (this != &other) {
        // Everything that can fail (storage, pointer tables) happens in the copy; a failure
        // leaves this buffer as it was. Moving keeps the pointers: the storage stays in place.
        AudioPCMBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void AudioPCMBuffer::FreeStorage::operator()(std::uint64_t* words) const { std::free(words); }

void AudioPCMBuffer::bindPointers() {
    float32_.clear();
    int16_.clear();
    int32_.clear();
    float64_.clear();
    const std::size_t words = wordsPerBlock(format_, frameCapacity_);
    for (std::size_t block = 0; block < bufferCount(); ++block) {
        void* start = storage_.get() + block * words;
        switch (format_.commonFormat()) {
        case AudioCommonFormat::pcmFormatFloat32: float32_.push_back(static_cast<float*>(start)); break;
        case AudioCommonFormat::pcmFormatFloat64: float64_.push_back(static_cast<double*>(start)); break;
        case AudioCommonFormat::pcmFormatInt16: int16_.push_back(static_cast<std::int16_t*>(start)); break;
        case AudioCommonFormat::pcmFormatInt32: int32_.push_back(static_cast<std::int32_t*>(start)); break;
        }
    }
}

void AudioPCMBuffer::setFrameLength(AudioFrameCount frameLength) {
    if (frameLength > frameCapacity_) {
        throw std::out_of_range("frame length " + std::to_string(frameLength) + " exceeds the buffer capacity " +
                                std::to_string(frameCapacity_));
    }
    frameLength_ = frameLength;
}

std::size_t AudioPCMBuffer::stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

std::size_t AudioPCMBuffer::bufferCount() const { return format_.isInterleaved() ? 1 : format_.channelCount(); }

float* const* AudioPCMBuffer::floatChannelData() { return mutableView(float32_); }
const float* const* AudioPCMBuffer::floatChannelData() const { return constView(float32_); }
std::int16_t* const* AudioPCMBuffer::int16ChannelData() { return mutableView(int16_); }
const std::int16_t* const* AudioPCMBuffer::int16ChannelData() const { return constView(int16_); }
std::int32_t* const* AudioPCMBuffer::int32ChannelData() { return mutableView(int32_); }
const std::int32_t* const* AudioPCMBuffer::int32ChannelData() const { return constView(int32_); }
double* const* AudioPCMBuffer::float64ChannelData() { return mutableView(float64_); }
const double* const* AudioPCMBuffer::float64ChannelData() const { return constView(float64_); }

}  // namespace audio

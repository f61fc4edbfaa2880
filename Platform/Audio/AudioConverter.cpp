#include "Platform/Audio/AudioConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace audio {

namespace {

template <typename T>
float toFloat(T value);
template <>
inline float toFloat<float>(float value) { return value; }
template <>
inline float toFloat<double>(double value) { return static_cast<float>(value); }
template <>
inline float toFloat<std::int16_t>(std::int16_t value) { return static_cast<float>(value) * (1.0f / 32768.0f); }
template <>
inline float toFloat<std::int32_t>(std::int32_t value) {
    return static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
}

template <typename T>
T fromFloat(float value);
template <>
inline float fromFloat<float>(float value) { return value; }
template <>
inline double fromFloat<double>(float value) { return value; }
template <>
inline std::int16_t fromFloat<std::int16_t>(float value) {
    const float scaled = std::nearbyint(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}
template <>
inline std::int32_t fromFloat<std::int32_t>(float value) {
    const double scaled = std::nearbyint(static_cast<double>(value) * 2147483648.0);
    return static_cast<std::int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
}

constexpr std::size_t sliceFrames = 16384;

/// Reads frames [first, first + frames) of every channel of `input` into `mixed` (interleaved,
/// `outChannels` per frame): the same channels, all channels averaged into one, or one
/// channel copied to all.
template <typename T>
void gather(const T* const* data, const AudioPCMBuffer& input, std::size_t first, std::size_t frames,
            std::uint32_t outChannels, std::vector<float>& mixed) {
    const std::uint32_t inChannels = input.format().channelCount();
    const std::size_t stride = input.stride();
    const bool interleaved = input.format().isInterleaved();
    auto channel = [&](std::uint32_t c) { return (interleaved ? data[0] + c : data[c]) + first * stride; };

    mixed.assign(frames * outChannels, 0.0f);
    if (inChannels == outChannels) {
        for (std::uint32_t c = 0; c < inChannels; ++c) {
            const T* source = channel(c);
            for (std::size_t f = 0; f < frames; ++f) {
                mixed[f * outChannels + c] = toFloat<T>(source[f * stride]);
            }
        }
    } else if (outChannels == 1) {
        // Sum in channel order, then scale: the mean of all channels.
        for (std::uint32_t c = 0; c < inChannels; ++c) {
            const T* source = channel(c);
            for (std::size_t f = 0; f < frames; ++f) {
                mixed[f] += toFloat<T>(source[f * stride]);
            }
        }
        const float scale = 1.0f / static_cast<float>(inChannels);
        for (float& value : mixed) {
            value *= scale;
        }
    } else {  // one input channel copied to every output channel
        const T* source = channel(0);
        for (std::size_t f = 0; f < frames; ++f) {
            const float value = toFloat<T>(source[f * stride]);
            std::fill_n(mixed.begin() + static_cast<std::ptrdiff_t>(f * outChannels), outChannels, value);
        }
    }
}

template <typename T>
void scatter(T* const* data, AudioPCMBuffer& output, std::size_t offset, const float* frames, std::size_t count) {
    const std::uint32_t channels = output.format().channelCount();
    if (channels == 1) {  // the common case: one contiguous run
        std::transform(frames, frames + count, data[0] + offset, fromFloat<T>);
        return;
    }
    const std::size_t stride = output.stride();
    const bool interleaved = output.format().isInterleaved();
    for (std::uint32_t c = 0; c < channels; ++c) {
        T* target = interleaved ? data[0] + c : data[c];
        for (std::size_t f = 0; f < count; ++f) {
            target[(offset + f) * stride] = fromFloat<T>(frames[f * channels + c]);
        }
    }
}

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& inputFormat, const AudioFormat& outputFormat) {
    const std::uint32_t in = inputFormat.channelCount();
    const std::uint32_t out = outputFormat.channelCount();
    if (in != out && in != 1 && out != 1) {
        return nullptr;
    }
    soxr* resampler = nullptr;
    if (inputFormat.sampleRate() != outputFormat.sampleRate()) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // One thread: conversions run on the caller's thread and must not compete with it.
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        resampler = soxr_create(inputFormat.sampleRate(), outputFormat.sampleRate(), out, &error, &io, &quality,
                                &runtime);
        if (error != nullptr || resampler == nullptr) {
            soxr_delete(resampler);
            return nullptr;
        }
    }
    return std::unique_ptr<AudioConverter>(new AudioConverter(inputFormat, outputFormat, resampler));
}

AudioConverter::AudioConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat, soxr* resampler)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), resampler_(resampler) {}

AudioConverter::~AudioConverter() { soxr_delete(resampler_); }

void AudioConverter::reset() {
    if (resampler_ != nullptr) {
        soxr_clear(resampler_);
    }
    pending_.clear();
    pendingStart_ = 0;
    inputEnded_ = false;
    flushed_ = false;
}

std::size_t AudioConverter::pendingFrames() const {
    return pending_.size() / outputFormat_.channelCount() - pendingStart_;
}

AudioConverter::OutputStatus AudioConverter::convert(AudioPCMBuffer& outputBuffer, std::optional<AudioError>& error,
                                                     const InputBlock& inputBlock) {
    error.reset();
    outputBuffer.setFrameLength(0);
    if (!(outputBuffer.format() == outputFormat_)) {
        error = AudioError(AudioError::Code::formatMismatch, "Output buffer format (" +
                                                                 outputBuffer.format().description() +
                                                                 ") differs from the converter's output format (" +
                                                                 outputFormat_.description() + ")");
        return OutputStatus::error;
    }
    const AudioFrameCount capacity = outputBuffer.frameCapacity();
    AudioFrameCount written = 0;
    bool pulled = false;
    while (true) {
        written += takePending(outputBuffer, written);
        const bool finished = inputEnded_ && flushed_ && pendingFrames() == 0;
        // An output without room still takes one input buffer, so that a live source whose
        // buffers are too short for a single output frame loses nothing.
        if (written == capacity && (capacity > 0 || pulled || finished)) {
            return finished ? OutputStatus::endOfStream : OutputStatus::haveData;
        }
        if (finished) {
            return OutputStatus::endOfStream;
        }
        if (inputEnded_) {
            flushResampler();
            flushed_ = true;
            continue;
        }
        InputStatus status = InputStatus::noDataNow;
        const AudioPCMBuffer* input = inputBlock ? inputBlock(capacity - written, status) : nullptr;
        pulled = true;
        if (status == InputStatus::endOfStream) {
            inputEnded_ = true;
            continue;
        }
        // An empty buffer counts as no data now, so that a callback cannot make us spin.
        if (status == InputStatus::noDataNow || input == nullptr || input->frameLength() == 0) {
            return OutputStatus::inputRanDry;
        }
        if (!(input->format() == inputFormat_)) {
            outputBuffer.setFrameLength(0);
            error = AudioError(AudioError::Code::formatMismatch,
                               "Input buffer format (" + input->format().description() +
                                   ") differs from the converter's input format (" + inputFormat_.description() + ")");
            return OutputStatus::error;
        }
        try {
            process(*input, 0, input->frameLength());
        } catch (const AudioError& failure) {
            outputBuffer.setFrameLength(0);
            error = failure;
            return OutputStatus::error;
        }
    }
}

AudioConverter::OutputStatus AudioConverter::convertAvailable(const InputBlock& inputBlock, const Sink& sink,
                                                              AudioFrameCount blockFrames) {
    auto block = AudioPCMBuffer::make(outputFormat_, std::max<AudioFrameCount>(blockFrames, 1));
    if (!block) {
        throw AudioError(AudioError::Code::conversionFailed, "No memory for a block of converted audio");
    }
    while (true) {
        std::optional<AudioError> error;
        const OutputStatus status = convert(*block, error, inputBlock);
        if (status == OutputStatus::error) {
            throw error.value_or(AudioError(AudioError::Code::conversionFailed, "Audio conversion failed"));
        }
        if (block->frameLength() > 0) {
            sink(*block);
        }
        if (status != OutputStatus::haveData) {
            return status;
        }
    }
}

void AudioConverter::convertToEnd(const AudioPCMBuffer& input, const Sink& sink, AudioFrameCount blockFrames) {
    if (!(input.format() == inputFormat_)) {
        throw AudioError(AudioError::Code::formatMismatch, "Input buffer format (" + input.format().description() +
                                                               ") differs from the converter's input format (" +
                                                               inputFormat_.description() + ")");
    }
    std::size_t next = 0;
    const InputBlock slices = [&](AudioFrameCount, InputStatus& status) -> const AudioPCMBuffer* {
        if (next >= input.frameLength()) {
            status = InputStatus::endOfStream;
            return nullptr;
        }
        // Only the next slice is converted: the converter asks again once its output is handed out.
        const std::size_t count = std::min<std::size_t>(inputSliceFrames(), input.frameLength() - next);
        process(input, next, count);
        next += count;
        status = InputStatus::noDataNow;
        return nullptr;
    };
    // "No data now" after each slice lets the loop hand the slice's output out before the next.
    while (convertAvailable(slices, sink, blockFrames) != OutputStatus::endOfStream) {
    }
}

std::size_t AudioConverter::inputSliceFrames() const {
    // Upsampling multiplies the frames: a slice gives about `sliceFrames` of output at most.
    const double ratio = outputFormat_.sampleRate() / inputFormat_.sampleRate();
    return ratio <= 1.0 ? sliceFrames : std::max<std::size_t>(1, static_cast<std::size_t>(sliceFrames / ratio));
}

void AudioConverter::process(const AudioPCMBuffer& input, std::size_t offset, std::size_t frames) {
    const std::uint32_t channels = outputFormat_.channelCount();
    const double ratio = outputFormat_.sampleRate() / inputFormat_.sampleRate();
    pending_.reserve(pending_.size() +
                     (static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 256) * channels);
    // In slices, so that the working buffers stay small and in cache whatever the input's length.
    for (std::size_t first = offset; first < offset + frames; first += inputSliceFrames()) {
        const std::size_t count = std::min(inputSliceFrames(), offset + frames - first);
        switch (input.format().commonFormat()) {
        case AudioCommonFormat::pcmFormatFloat32:
            gather(input.floatChannelData(), input, first, count, channels, mixed_);
            break;
        case AudioCommonFormat::pcmFormatFloat64:
            gather(input.float64ChannelData(), input, first, count, channels, mixed_);
            break;
        case AudioCommonFormat::pcmFormatInt16:
            gather(input.int16ChannelData(), input, first, count, channels, mixed_);
            break;
        case AudioCommonFormat::pcmFormatInt32:
            gather(input.int32ChannelData(), input, first, count, channels, mixed_);
            break;
        }
        if (resampler_ == nullptr) {
            pending_.insert(pending_.end(), mixed_.begin(), mixed_.end());
        } else {
            runResampler(mixed_.data(), count);
        }
    }
}

void AudioConverter::runResampler(const float* input, std::size_t frames) {
    const std::uint32_t channels = outputFormat_.channelCount();
    const double ratio = outputFormat_.sampleRate() / inputFormat_.sampleRate();
    const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 256;
    resampled_.resize(room * channels);
    std::size_t consumed = 0;
    while (true) {
        std::size_t used = 0;
        std::size_t produced = 0;
        // A null input tells the resampler that the stream has ended: it then hands out
        // what its filter still holds.
        const soxr_error_t failure =
            soxr_process(resampler_, input == nullptr ? nullptr : input + consumed * channels,
                         input == nullptr ? 0 : frames - consumed, &used, resampled_.data(), room, &produced);
        if (failure != nullptr) {
            throw AudioError(AudioError::Code::conversionFailed, std::string("Sample-rate conversion failed: ") + failure);
        }
        pending_.insert(pending_.end(), resampled_.begin(), resampled_.begin() + static_cast<std::ptrdiff_t>(produced * channels));
        consumed += used;
        if (input == nullptr ? produced == 0 : (consumed >= frames && produced < room)) {
            return;
        }
        if (input != nullptr && used == 0 && produced == 0) {
            throw AudioError(AudioError::Code::conversionFailed, "Sample-rate conversion made no progress");
        }
    }
}

void AudioConverter::flushResampler() {
    if (resampler_ != nullptr) {
        runResampler(nullptr, 0);
    }
}

AudioFrameCount AudioConverter::takePending(AudioPCMBuffer& output, AudioFrameCount offset) {
    const std::size_t count = std::min<std::size_t>(pendingFrames(), output.frameCapacity() - offset);
    if (count > 0) {
        const float* frames = pending_.data() + pendingStart_ * outputFormat_.channelCount();
        switch (outputFormat_.commonFormat()) {
        case AudioCommonFormat::pcmFormatFloat32: scatter(output.floatChannelData(), output, offset, frames, count); break;
        case AudioCommonFormat::pcmFormatFloat64: scatter(output.float64ChannelData(), output, offset, frames, count); break;
        case AudioCommonFormat::pcmFormatInt16: scatter(output.int16ChannelData(), output, offset, frames, count); break;
        case AudioCommonFormat::pcmFormatInt32: scatter(output.int32ChannelData(), output, offset, frames, count); break;
        }
        pendingStart_ += count;
        output.setFrameLength(offset + static_cast<AudioFrameCount>(count));
    }
    // Drop what has been handed out once it makes up most of the queue.
    if (pendingStart_ > 0 && pendingStart_ * 2 >= pending_.size() / outputFormat_.channelCount()) {
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_ * outputFormat_.channelCount()));
        pendingStart_ = 0;
    }
    return static_cast<AudioFrameCount>(count);
}

}  // namespace audio

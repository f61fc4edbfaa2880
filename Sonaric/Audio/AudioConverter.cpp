#include "Sonaric/Audio/AudioConverter.hpp"

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Sonaric/Audio/AudioConverterError.hpp"
#include "Sonaric/Support/StringUtils.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace sonaric {

namespace {

/// Frame counts computed in double precision must fit the platform's 32-bit frame count.
std::optional<audio::AudioFrameCount> frameCount(double frames) {
    if (!(frames >= 0.0) || frames > static_cast<double>(std::numeric_limits<audio::AudioFrameCount>::max())) {
        return std::nullopt;
    }
    return static_cast<audio::AudioFrameCount>(frames);
}

template <typename T>
void appendScaled(const T* data, std::size_t stride, std::size_t frames, double scale, std::vector<float>& result) {
    for (std::size_t f = 0; f < frames; ++f) {
        result.push_back(static_cast<float>(static_cast<double>(data[f * stride]) * scale));
    }
}

/// Appends channel 0 of the buffer's valid frames, as floats.
void appendChannel0(const audio::AudioPCMBuffer& buffer, std::vector<float>& result) {
    const std::size_t frames = buffer.frameLength();
    const std::size_t stride = buffer.stride();
    if (frames == 0) {
        return;
    }
    switch (buffer.format().commonFormat()) {
    case audio::AudioCommonFormat::pcmFormatFloat32: {
        const float* data = buffer.floatChannelData()[0];
        if (stride == 1) {
            result.insert(result.end(), data, data + frames);
        } else {
            appendScaled(data, stride, frames, 1.0, result);
        }
        break;
    }
    case audio::AudioCommonFormat::pcmFormatFloat64:
        appendScaled(buffer.float64ChannelData()[0], stride, frames, 1.0, result);
        break;
    case audio::AudioCommonFormat::pcmFormatInt16:
        appendScaled(buffer.int16ChannelData()[0], stride, frames, 1.0 / 32768.0, result);
        break;
    case audio::AudioCommonFormat::pcmFormatInt32:
        appendScaled(buffer.int32ChannelData()[0], stride, frames, 1.0 / 2147483648.0, result);
        break;
    }
}

}  // namespace

const audio::AudioFormat& AudioConverter::defaultTargetFormat() {
    static const audio::AudioFormat format = *audio::AudioFormat::makeStandard(16000, 1);
    return format;
}

AudioConverter::AudioConverter(std::optional<audio::AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(defaultTargetFormat())), debug_(debug) {}

std::vector<float> AudioConverter::resampleBuffer(const audio::AudioPCMBuffer& buffer) const {
    if (buffer.format() == targetFormat_) {
        std::vector<float> result;
        if (buffer.floatChannelData() != nullptr) {
            result.reserve(buffer.frameLength());
            appendChannel0(buffer, result);
        }
        return result;
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    audio::AudioFile file(url);
    const auto capacity = frameCount(static_cast<double>(file.length()));
    if (!capacity) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    auto buffer = audio::AudioPCMBuffer::make(file.processingFormat(), *capacity);
    if (!buffer) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    file.read(*buffer);
    return resampleBuffer(*buffer);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) const {
    return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sampleRate) const {
    if (samples.empty()) {
        return {};
    }
    if (sampleRate == targetFormat_.sampleRate()) {
        return samples;
    }
    const auto sourceFormat = audio::AudioFormat::makeStandard(sampleRate, 1);
    if (!sourceFormat) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
    const auto frames = frameCount(static_cast<double>(samples.size()));
    auto buffer = frames ? audio::AudioPCMBuffer::make(*sourceFormat, *frames) : std::nullopt;
    if (!buffer) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(*frames);
    const auto destination = audio::AudioFormat::makeStandard(targetFormat_.sampleRate(), 1);
    if (!destination) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
    return convertBuffer(*buffer, *destination);
}

std::vector<float> AudioConverter::convertBuffer(const audio::AudioPCMBuffer& buffer,
                                                 const audio::AudioFormat& format) const {
    if (buffer.format().channelCount() >= 3) {
        return mixDownAndInterpolate(buffer, format);
    }
    return convertWithPlatform(buffer, format);
}

std::vector<float> AudioConverter::convertWithPlatform(const audio::AudioPCMBuffer& buffer,
                                                       const audio::AudioFormat& format) const {
    const auto converter = audio::AudioConverter::make(buffer.format(), format);
    if (!converter) {
        throw AudioConverterError::failedToCreateConverter();
    }
    std::vector<float> result;
    // The output grows block by block as the input is converted slice by slice, so only the result
    // itself is as large as the upsampled audio.
    try {
        converter->convertToEnd(buffer, [&](const audio::AudioPCMBuffer& block) { appendChannel0(block, result); });
    } catch (const audio::AudioError& error) {
        throw AudioConverterError::conversionFailed(error);
    }

    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      StringUtils::decimalText(static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength())));
    }
    return result;
}

std::vector<float> AudioConverter::mixDownAndInterpolate(const audio::AudioPCMBuffer& buffer,
                                                         const audio::AudioFormat& format) const {
    const float* const* channels = buffer.floatChannelData();
    if (channels == nullptr) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    const std::size_t frames = buffer.frameLength();
    const std::uint32_t channelCount = buffer.format().channelCount();
    const std::size_t stride = buffer.stride();
    const bool interleaved = buffer.format().isInterleaved();
    const float scale = 1.0f / static_cast<float>(channelCount);

    std::vector<float> mixed(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channelCount; ++c) {
            sum += interleaved ? channels[0][i * stride + c] : channels[c][i];
        }
        mixed[i] = scale * sum;
    }

    const double inputRate = buffer.format().sampleRate();
    const double outputRate = format.sampleRate();
    std::vector<float> result;
    if (inputRate == outputRate) {
        result = std::move(mixed);
    } else {
        const double ratio = inputRate / outputRate;
        const auto count = static_cast<std::size_t>(static_cast<double>(frames) / ratio);
        result.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const double position = ratio * static_cast<double>(i);
            const auto k = static_cast<std::size_t>(position);
            const float fraction = static_cast<float>(position - static_cast<double>(k));
            if (k + 1 < frames) {
                result[i] = (1.0f - fraction) * mixed[k] + fraction * mixed[k + 1];
            } else if (k < frames) {
                result[i] = mixed[k];
            } else {
                result[i] = 0.0f;
            }
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channelCount) + " channels → mono, " +
                      StringUtils::decimalText(inputRate) + "Hz → " + StringUtils::decimalText(outputRate) + "Hz");
    }
    return result;
}

}  // namespace sonaric

#include "Murmly/Pipeline/AudioCaptureService.hpp"

#include "Murmly/Core/MurmlyError.hpp"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

namespace murmly {

AudioCaptureService::AudioCaptureService(std::unique_ptr<AudioBufferManager> bufferManager, QObject* parent)
    : QObject(parent), bufferManager_(std::move(bufferManager)) {}

AudioCaptureService::~AudioCaptureService() {
    // The engine's thread calls into this object: end it first.
    audioEngine_.reset();
}

const audio::AudioFormat& AudioCaptureService::targetFormat() {
    static const audio::AudioFormat format = [] {
        auto made = audio::AudioFormat::makeStandard(16000, 1);
        if (!made) throw std::logic_error("cannot describe 16 kHz mono audio");
        return *made;
    }();
    return format;
}

bool AudioCaptureService::needsConversion(const audio::AudioFormat& deviceFormat) {
    return deviceFormat.sampleRate() != targetFormat().sampleRate() ||
           deviceFormat.channelCount() != targetFormat().channelCount();
}

std::uint32_t AudioCaptureService::outputCapacity(double inputRate, audio::AudioFrameCount frames) {
    const double capacity = targetFormat().sampleRate() / inputRate * static_cast<double>(frames);
    if (!std::isfinite(capacity) || capacity <= -1.0 || capacity >= 4294967296.0) {
        throw std::out_of_range("no output capacity for " + std::to_string(frames) + " frames at " +
                                std::to_string(inputRate) + " Hz");
    }
    return static_cast<std::uint32_t>(capacity);
}

float AudioCaptureService::level(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    float sumOfSquares = 0;
    for (const float sample : samples) sumOfSquares += sample * sample;
    const float rms = std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
    const float decibels = 20.0f * std::log10(std::max(rms, 1e-7f));
    const float value = std::min((decibels + 60.0f) / 60.0f, 1.0f);
    return value < 0 ? 0.0f : value;
}

void AudioCaptureService::startCapture() {
    if (isCapturing_) return;
    auto engine = std::make_unique<audio::AudioInputEngine>();
    const auto deviceFormat = engine->inputFormat();
    if (!deviceFormat) throw MurmlyError::audioEngineFailure("No audio input device available");
    if (needsConversion(*deviceFormat)) {
        converter_ = audio::AudioConverter::make(*deviceFormat, targetFormat());
        if (!converter_) throw MurmlyError::audioEngineFailure("Failed to create audio converter");
    } else {
        converter_.reset();
    }
    bufferManager_->clear();
    limitReported_ = false;
    ++generation_;
    // The engine is owned here and ended before this object, so the tap may hold it plainly.
    engine->installTap(tapBufferSize, *deviceFormat, [this](const audio::AudioPCMBuffer& buffer) { processBuffer(buffer); });
    engine->setFailureHandler([this, generation = generation_.load()](const std::string& reason) {
        QMetaObject::invokeMethod(this, [this, generation, reason] {
            if (generation != generation_ || !isCapturing_) return;
            const double seconds = static_cast<double>(bufferManager_->count()) / targetFormat().sampleRate();
            emit captureFailed(QString::fromStdString(reason), seconds);
        }, Qt::QueuedConnection);
    });
    try {
        engine->start();
    } catch (...) {
        engine.reset();
        converter_.reset();
        throw;
    }
    // The engine and the state belong to this object's thread: off it, they are handed over
    // there, ahead of anything the caller posts to that thread afterwards.
    if (QThread::currentThread() == thread()) {
        audioEngine_ = std::move(engine);
        setIsCapturing(true);
        return;
    }
    auto holder = std::make_shared<std::unique_ptr<audio::AudioInputEngine>>(std::move(engine));
    QMetaObject::invokeMethod(this, [this, holder] {
        audioEngine_ = std::move(*holder);
        setIsCapturing(true);
    }, Qt::QueuedConnection);
}

std::vector<float> AudioCaptureService::stopCapture() {
    if (audioEngine_) {
        // Stopping hands the last, partial block to the tap; only then is the tap removed.
        audioEngine_->stop();
        audioEngine_->removeTap();
    }
    if (converter_) {
        // What the resampler still holds is the end of the last word.
        const auto tail = drainConverter();
        bufferManager_->append(tail);
    }
    audioEngine_.reset();
    converter_.reset();
    ++generation_;
    setIsCapturing(false);
    setAudioLevel(0);
    return bufferManager_->getAndClear();
}

void AudioCaptureService::processBuffer(const audio::AudioPCMBuffer& buffer) {
    std::vector<float> samples;
    if (converter_) {
        auto converted = convert(buffer);
        if (!converted) return;
        samples = std::move(*converted);
    } else {
        const float* const* channels = buffer.floatChannelData();
        if (!channels) return;
        samples.assign(channels[0], channels[0] + buffer.frameLength());
    }
    const std::size_t appended = bufferManager_->append(samples);
    const bool full = appended < samples.size() || bufferManager_->isFull();
    const float value = level(samples);
    const std::uint64_t generation = generation_;
    const bool reportLimit = full && !limitReported_.exchange(true);
    QMetaObject::invokeMethod(
        this,
        [this, value, generation, reportLimit] {
            if (generation != generation_ || !isCapturing_) return;
            setAudioLevel(value);
            if (reportLimit) emit recordingLimitReached();
        },
        Qt::QueuedConnection);
}

std::optional<std::vector<float>> AudioCaptureService::convert(const audio::AudioPCMBuffer& buffer) {
    // A short last block can give no room at all; one frame keeps the conversion moving.
    const auto capacity = std::max<std::uint32_t>(outputCapacity(converter_->inputFormat().sampleRate(), buffer.frameLength()), 1);
    bool handedOver = false;
    const audio::AudioConverter::InputBlock input = [&](audio::AudioFrameCount, audio::AudioConverter::InputStatus& status)
        -> const audio::AudioPCMBuffer* {
        if (handedOver) {
            // Never the end of the stream: the same converter serves every block of the recording.
            status = audio::AudioConverter::InputStatus::noDataNow;
            return nullptr;
        }
        handedOver = true;
        status = audio::AudioConverter::InputStatus::haveData;
        return &buffer;
    };
    std::vector<float> samples;
    try {
        converter_->convertAvailable(input, [&](const audio::AudioPCMBuffer& block) {
            samples.insert(samples.end(), block.floatChannelData()[0], block.floatChannelData()[0] + block.frameLength());
        }, capacity);
    } catch (const audio::AudioError& error) {
        std::cout << "Audio conversion error: " << error.description() << std::endl;
        return std::nullopt;
    }
    return samples;
}

std::vector<float> AudioCaptureService::drainConverter() {
    std::vector<float> samples;
    const audio::AudioConverter::InputBlock ended = [](audio::AudioFrameCount, audio::AudioConverter::InputStatus& status)
        -> const audio::AudioPCMBuffer* {
        status = audio::AudioConverter::InputStatus::endOfStream;
        return nullptr;
    };
    try {
        converter_->convertAvailable(ended, [&](const audio::AudioPCMBuffer& block) {
            samples.insert(samples.end(), block.floatChannelData()[0], block.floatChannelData()[0] + block.frameLength());
        }, tapBufferSize);
    } catch (const audio::AudioError&) {
        // What was converted before the failure is kept: it is the end of the last word.
    }
    return samples;
}

void AudioCaptureService::setIsCapturing(bool value) {
    if (isCapturing_ == value) return;
    isCapturing_ = value;
    emit isCapturingChanged();
}

void AudioCaptureService::setAudioLevel(float value) {
    if (audioLevel_ == value) return;
    audioLevel_ = value;
    emit audioLevelChanged();
}

}  // namespace murmly

#include "Sonaric/Audio/StreamingAudioSourceFactory.hpp"

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Sonaric/Audio/StreamingAudioError.hpp"
#include "Sonaric/Support/StringUtils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>

namespace sonaric {

namespace {

constexpr audio::AudioFrameCount inputBlockFrames = 16384;

std::string allocationMessage(const char* name, std::uint64_t frames) {
    return std::string("Failed to allocate ") + name + " buffer (" + std::to_string(frames) + " frames)";
}

void writeAll(int handle, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(handle, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "Cannot write the temporary audio buffer");
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

/// Removes the temporary file unless the conversion got as far as handing it over.
class TemporaryFileGuard {
public:
    void arm(std::filesystem::path path) { path_ = std::move(path); }
    void release() { path_.clear(); }
    ~TemporaryFileGuard() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }

private:
    std::filesystem::path path_;
};

}  // namespace

StreamingAudioSourceFactory::StreamingAudioSourceFactory() : logger_("StreamingAudioSourceFactory") {}

std::pair<DiskBackedAudioSampleSource, double> StreamingAudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& url, std::int64_t targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    TemporaryFileGuard temporaryFile;
    int handle = -1;
    try {
        audio::AudioFile file(url);
        const audio::AudioFormat& inputFormat = file.processingFormat();
        const auto targetFormat = audio::AudioFormat::makeStandard(static_cast<double>(targetSampleRate), 1);
        if (!targetFormat) {
            throw StreamingAudioError::processingFailed("Invalid target sample rate " +
                                                        std::to_string(targetSampleRate));
        }

        // Recorded speech: created exclusively and readable by its owner only.
        const std::filesystem::path temporaryURL =
            std::filesystem::temp_directory_path() /
            ("sonaric-streaming-" + foundation::Uuid::random().toString() + ".raw");
        handle = ::open(temporaryURL.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (handle < 0) {
            throw StreamingAudioError::processingFailed("Failed to create temporary audio buffer at " +
                                                        temporaryURL.string());
        }
        temporaryFile.arm(temporaryURL);

        const auto converter = audio::AudioConverter::make(inputFormat, *targetFormat);
        if (!converter) {
            throw StreamingAudioError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                        "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + StringUtils::decimalText(inputFormat.sampleRate()) + "Hz×" +
                      std::to_string(inputFormat.channelCount()) + "ch → " + StringUtils::decimalText(targetFormat->sampleRate()) +
                      "Hz×" + std::to_string(targetFormat->channelCount()) + "ch");

        std::int64_t written = 0;
        try {
            written = convertBlocks(file, *converter, handle);
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            ::close(std::exchange(handle, -1));
            throw;
        }

        if (::fsync(handle) != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot flush " + temporaryURL.string());
        }
        if (::close(std::exchange(handle, -1)) != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot close " + temporaryURL.string());
        }

        std::error_code sizeError;
        const auto size = std::filesystem::file_size(temporaryURL, sizeError);
        if (!sizeError) {
            logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        }
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        auto mapped = std::make_shared<const DiskBackedAudioSampleSource::MappedData>(temporaryURL);
        DiskBackedAudioSampleSource source(std::move(mapped), temporaryURL);
        if (source.sampleCount() != written) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(written) + "); continuing");
        }
        temporaryFile.release();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return {std::move(source), elapsed};
    } catch (const StreamingAudioError&) {
        if (handle >= 0) {
            ::close(handle);
        }
        throw;
    } catch (const std::exception& error) {
        if (handle >= 0) {
            ::close(handle);
        }
        const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw StreamingAudioError::processingFailed(message);
    }
}

std::int64_t StreamingAudioSourceFactory::convertBlocks(audio::AudioFile& file, audio::AudioConverter& converter,
                                                        int handle) const {
    auto input = audio::AudioPCMBuffer::make(file.processingFormat(), inputBlockFrames);
    if (!input) {
        throw StreamingAudioError::processingFailed(allocationMessage("input", inputBlockFrames));
    }
    const auto outputFrames =
        std::ceil(converter.outputFormat().sampleRate() * inputBlockFrames / file.processingFormat().sampleRate());
    if (!(outputFrames <= static_cast<double>(std::numeric_limits<audio::AudioFrameCount>::max()))) {
        throw StreamingAudioError::processingFailed(allocationMessage("output", static_cast<std::uint64_t>(outputFrames)));
    }
    const auto capacity = std::max<audio::AudioFrameCount>(static_cast<audio::AudioFrameCount>(outputFrames), 1024);

    // Shared between this loop and the converter's input callback.
    std::mutex cellsLock;
    bool endOfInput = false;
    std::optional<audio::AudioError> readError;

    const audio::AudioConverter::InputBlock pull = [&](audio::AudioFrameCount,
                                                       audio::AudioConverter::InputStatus& status) {
        std::lock_guard guard(cellsLock);
        if (endOfInput) {
            status = audio::AudioConverter::InputStatus::endOfStream;
            return static_cast<const audio::AudioPCMBuffer*>(nullptr);
        }
        const audio::AudioFramePosition remaining = file.length() - file.framePosition();
        if (remaining <= 0) {
            input->setFrameLength(0);
        } else {
            try {
                file.read(*input, static_cast<audio::AudioFrameCount>(
                                      std::min<audio::AudioFramePosition>(remaining, inputBlockFrames)));
            } catch (const audio::AudioError& error) {
                readError = error;
                input->setFrameLength(0);
            }
        }
        if (input->frameLength() > 0) {
            status = audio::AudioConverter::InputStatus::haveData;
            return static_cast<const audio::AudioPCMBuffer*>(&*input);
        }
        endOfInput = true;
        status = audio::AudioConverter::InputStatus::endOfStream;
        return static_cast<const audio::AudioPCMBuffer*>(nullptr);
    };

    std::int64_t total = 0;
    const auto checkRead = [&] {
        std::lock_guard guard(cellsLock);
        if (readError) {
            throw StreamingAudioError::processingFailed("Failed while reading audio: " + readError->description());
        }
    };
    try {
        converter.convertAvailable(pull, [&](const audio::AudioPCMBuffer& block) {
            checkRead();
            if (block.floatChannelData() == nullptr) {
                throw StreamingAudioError::processingFailed("Missing channel data during conversion");
            }
            writeAll(handle, block.floatChannelData()[0], static_cast<std::size_t>(block.frameLength()) * 4);
            total += block.frameLength();
        }, capacity);
    } catch (const audio::AudioError& conversionError) {
        throw StreamingAudioError::processingFailed("Audio conversion failed: " + conversionError.description());
    }
    checkRead();
    return total;
}

}  // namespace sonaric

#include "Platform/Audio/AudioFile.hpp"

#include "Platform/Audio/AudioError.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace audio {

namespace {

constexpr AudioFrameCount blockFrames = 65536;

/// Spreads interleaved frames over the per-channel blocks, starting at frame `offset`.
void deinterleave(const float* frames, std::size_t count, std::uint32_t channels, float* const* data,
                  std::size_t offset) {
    if (channels == 1) {
        std::copy_n(frames, count, data[0] + offset);
    } else if (channels == 2) {
        float* left = data[0] + offset;
        float* right = data[1] + offset;
        for (std::size_t f = 0; f < count; ++f) {
            left[f] = frames[2 * f];
            right[f] = frames[2 * f + 1];
        }
    } else {
        for (std::size_t f = 0; f < count; ++f) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                data[c][offset + f] = frames[f * channels + c];
            }
        }
    }
}

std::string quoted(const std::filesystem::path& url) { return "\"" + url.string() + "\""; }

AudioCommonFormat storedSampleType(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16: return AudioCommonFormat::pcmFormatInt16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: return AudioCommonFormat::pcmFormatInt32;
    case SF_FORMAT_DOUBLE: return AudioCommonFormat::pcmFormatFloat64;
    default: return AudioCommonFormat::pcmFormatFloat32;
    }
}

int sndfileFormat(AudioFileType type) {
    switch (type) {
    case AudioFileType::wavInt16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case AudioFileType::wavFloat32: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    case AudioFileType::flacInt16: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case AudioFileType::oggVorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case AudioFileType::mp3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    }
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

}  // namespace

AudioFile::Opened AudioFile::openForReading(const std::filesystem::path& url) {
    std::error_code ignored;
    if (std::filesystem::is_directory(url, ignored)) {
        throw AudioError(AudioError::Code::fileOpenFailed,
                         "The audio file " + quoted(url) + " could not be opened: it is a folder.", url);
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(url.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw AudioError(AudioError::Code::fileOpenFailed,
                         "The audio file " + quoted(url) + " could not be opened: " + sf_strerror(nullptr), url);
    }
    auto fileFormat = AudioFormat::make(storedSampleType(info.format), info.samplerate,
                                        static_cast<std::uint32_t>(std::max(info.channels, 0)), true);
    auto processingFormat = AudioFormat::makeStandard(info.samplerate, static_cast<std::uint32_t>(std::max(info.channels, 0)));
    if (!fileFormat || !processingFormat || info.frames < 0) {
        sf_close(file);
        throw AudioError(AudioError::Code::fileOpenFailed,
                         "The audio file " + quoted(url) + " could not be opened: it declares " +
                             std::to_string(info.channels) + " channels at " + std::to_string(info.samplerate) +
                             " Hz (supported: 1 to " + std::to_string(AudioFormat::maximumChannelCount) + " channels at " +
                             std::to_string(static_cast<int>(AudioFormat::minimumSampleRate)) + " to " +
                             std::to_string(static_cast<int>(AudioFormat::maximumSampleRate)) + " Hz).",
                         url);
    }
    if (info.frames == SF_COUNT_MAX) {
        // The decoder could not find the end of the stream: a cut or damaged file.
        sf_close(file);
        throw AudioError(AudioError::Code::fileOpenFailed,
                         "The audio file " + quoted(url) +
                             " could not be opened: its length cannot be determined; it may be truncated or damaged.",
                         url);
    }
    return Opened{file, *fileFormat, *processingFormat, info.frames};
}

AudioFile::Opened AudioFile::openForWriting(const std::filesystem::path& url, AudioFileType fileType, double sampleRate,
                                            std::uint32_t channelCount) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channelCount);
    info.format = sndfileFormat(fileType);
    auto fileFormat = AudioFormat::make(storedSampleType(info.format), sampleRate, channelCount, true);
    auto processingFormat = AudioFormat::makeStandard(sampleRate, channelCount);
    if (!fileFormat || !processingFormat || static_cast<double>(info.samplerate) != sampleRate || !sf_format_check(&info)) {
        throw AudioError(AudioError::Code::fileOpenFailed,
                         "The audio file " + quoted(url) + " could not be created: the format does not support " +
                             std::to_string(channelCount) + " channels at " + std::to_string(sampleRate) + " Hz.",
                         url);
    }
    SNDFILE* file = sf_open(url.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw AudioError(AudioError::Code::fileOpenFailed,
                         "The audio file " + quoted(url) + " could not be created: " + sf_strerror(nullptr), url);
    }
    // Out-of-range samples clip instead of wrapping around in integer encodings.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return Opened{file, *fileFormat, *processingFormat, 0};
}

AudioFile::AudioFile(const std::filesystem::path& url) : AudioFile(url, openForReading(url), false) {}

AudioFile::AudioFile(const std::filesystem::path& url, AudioFileType fileType, double sampleRate,
                     std::uint32_t channelCount)
    : AudioFile(url, openForWriting(url, fileType, sampleRate, channelCount), true) {}

AudioFile::AudioFile(const std::filesystem::path& url, Opened opened, bool writing)
    : url_(url), file_(opened.file), writing_(writing), fileFormat_(opened.fileFormat),
      processingFormat_(opened.processingFormat), length_(opened.length) {}

AudioFile::~AudioFile() {
    try {
        close();
    } catch (const AudioError&) {
        // A destructor cannot report; callers that care call close() themselves.
    }
}

AudioFile::AudioFile(AudioFile&& other) noexcept
    : url_(std::move(other.url_)), file_(std::exchange(other.file_, nullptr)), writing_(other.writing_),
      fileFormat_(other.fileFormat_), processingFormat_(other.processingFormat_), length_(other.length_),
      framePosition_(other.framePosition_), interleaved_(std::move(other.interleaved_)) {}

AudioFile& AudioFile::operator=(AudioFile&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) {
            sf_close(file_);
        }
        url_ = std::move(other.url_);
        file_ = std::exchange(other.file_, nullptr);
        writing_ = other.writing_;
        fileFormat_ = other.fileFormat_;
        processingFormat_ = other.processingFormat_;
        length_ = other.length_;
        framePosition_ = other.framePosition_;
        interleaved_ = std::move(other.interleaved_);
    }
    return *this;
}

void AudioFile::close() {
    if (file_ == nullptr) {
        return;
    }
    const int status = sf_close(std::exchange(file_, nullptr));
    if (status != 0 && writing_) {
        throw AudioError(AudioError::Code::fileWriteFailed,
                         "The audio file " + quoted(url_) + " could not be completed: " + sf_error_number(status), url_);
    }
}

void AudioFile::requireOpen(const char* action) const {
    if (file_ == nullptr) {
        throw AudioError(writing_ ? AudioError::Code::fileWriteFailed : AudioError::Code::fileReadFailed,
                         "The audio file " + quoted(url_) + " could not be " + action + ": it is closed.", url_);
    }
}

void AudioFile::checkBuffer(const AudioPCMBuffer& buffer, const char* action) const {
    if (!(buffer.format() == processingFormat_)) {
        throw AudioError(AudioError::Code::formatMismatch,
                         "The audio file " + quoted(url_) + " could not be " + action + ": the buffer format (" +
                             buffer.format().description() + ") differs from the file's processing format (" +
                             processingFormat_.description() + ").",
                         url_);
    }
}

void AudioFile::setFramePosition(AudioFramePosition position) {
    requireOpen("positioned");
    if (writing_ || position < 0 || position > length_ || sf_seek(file_, position, SEEK_SET) < 0) {
        throw AudioError(AudioError::Code::fileReadFailed,
                         "The audio file " + quoted(url_) + " could not be positioned at frame " +
                             std::to_string(position) + ".",
                         url_);
    }
    framePosition_ = position;
}

void AudioFile::read(AudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AudioFile::read(AudioPCMBuffer& buffer, AudioFrameCount frames) {
    requireOpen("read");
    checkBuffer(buffer, "read");
    if (writing_) {
        throw AudioError(AudioError::Code::fileReadFailed,
                         "The audio file " + quoted(url_) + " could not be read: it is open for writing.", url_);
    }
    frames = std::min(frames, buffer.frameCapacity());
    const std::uint32_t channels = processingFormat_.channelCount();
    float* const* data = buffer.floatChannelData();
    AudioFrameCount total = 0;
    buffer.setFrameLength(0);
    while (total < frames) {
        const AudioFrameCount wanted = std::min(blockFrames, frames - total);
        interleaved_.resize(static_cast<std::size_t>(wanted) * channels);
        const sf_count_t got = sf_readf_float(file_, interleaved_.data(), wanted);
        deinterleave(interleaved_.data(), static_cast<std::size_t>(std::max<sf_count_t>(got, 0)), channels, data,
                     total);
        total += static_cast<AudioFrameCount>(std::max<sf_count_t>(got, 0));
        if (got < static_cast<sf_count_t>(wanted)) {
            if (sf_error(file_) != SF_ERR_NO_ERROR) {
                framePosition_ += total;
                throw AudioError(AudioError::Code::fileReadFailed,
                                 "The audio file " + quoted(url_) + " could not be read: " + sf_strerror(file_), url_);
            }
            break;  // end of the file
        }
    }
    buffer.setFrameLength(total);
    framePosition_ += total;
}

void AudioFile::write(const AudioPCMBuffer& buffer) {
    requireOpen("written");
    checkBuffer(buffer, "written");
    if (!writing_) {
        throw AudioError(AudioError::Code::fileWriteFailed,
                         "The audio file " + quoted(url_) + " could not be written: it is open for reading.", url_);
    }
    const std::uint32_t channels = processingFormat_.channelCount();
    const float* const* data = buffer.floatChannelData();
    AudioFrameCount done = 0;
    while (done < buffer.frameLength()) {
        const AudioFrameCount count = std::min(blockFrames, buffer.frameLength() - done);
        interleaved_.resize(static_cast<std::size_t>(count) * channels);
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (AudioFrameCount f = 0; f < count; ++f) {
                interleaved_[static_cast<std::size_t>(f) * channels + c] = data[c][done + f];
            }
        }
        const sf_count_t written = sf_writef_float(file_, interleaved_.data(), count);
        if (written != static_cast<sf_count_t>(count)) {
            throw AudioError(AudioError::Code::fileWriteFailed,
                             "The audio file " + quoted(url_) + " could not be written: " + sf_strerror(file_), url_);
        }
        done += count;
        length_ += count;
    }
}

}  // namespace audio

#pragma once

#include "Platform/Audio/AudioFileType.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <filesystem>
#include <vector>

struct sf_private_tag;

namespace audio {

/// An audio file opened for reading or writing. Reading understands WAV, AIFF, FLAC, Ogg
/// Vorbis, Opus and MP3 among others. Buffers read from or written to the file are in its
/// processing format: 32-bit float, non-interleaved, at the file's rate and channel count.
///
/// Every failure throws `AudioError` naming the file. One file serves one thread at a time.
class AudioFile {
public:
    /// Opens a file for reading.
    explicit AudioFile(const std::filesystem::path& url);
    /// Creates (or replaces) a file for writing.
    AudioFile(const std::filesystem::path& url, AudioFileType fileType, double sampleRate, std::uint32_t channelCount);

    ~AudioFile();
    AudioFile(AudioFile&& other) noexcept;
    AudioFile& operator=(AudioFile&& other) noexcept;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& url() const { return url_; }
    /// The format of the samples as stored: interleaved, with the stored sample type
    /// (compressed encodings report 32-bit float).
    const AudioFormat& fileFormat() const { return fileFormat_; }
    /// The format of the buffers this file reads and writes.
    const AudioFormat& processingFormat() const { return processingFormat_; }
    /// Frames in the file (for writing: frames written so far).
    AudioFramePosition length() const { return length_; }
    /// The frame the next read starts at.
    AudioFramePosition framePosition() const { return framePosition_; }
    void setFramePosition(AudioFramePosition position);

    /// Reads up to the buffer's capacity from the current position and sets its frame
    /// length; 0 at the end of the file.
    void read(AudioPCMBuffer& buffer);
    /// Reads up to `frames` frames (at most the buffer's capacity).
    void read(AudioPCMBuffer& buffer, AudioFrameCount frames);
    /// Appends the buffer's valid frames.
    void write(const AudioPCMBuffer& buffer);

    /// Finishes the file (for writing: completes its header). Also done by the destructor.
    void close();

private:
    struct Opened {
        sf_private_tag* file;
        AudioFormat fileFormat;
        AudioFormat processingFormat;
        AudioFramePosition length;
    };
    static Opened openForReading(const std::filesystem::path& url);
    static Opened openForWriting(const std::filesystem::path& url, AudioFileType fileType, double sampleRate,
                                 std::uint32_t channelCount);
    AudioFile(const std::filesystem::path& url, Opened opened, bool writing);

    void checkBuffer(const AudioPCMBuffer& buffer, const char* action) const;
    void requireOpen(const char* action) const;

    std::filesystem::path url_;
    sf_private_tag* file_ = nullptr;
    bool writing_ = false;
    AudioFormat fileFormat_;
    AudioFormat processingFormat_;
    AudioFramePosition length_ = 0;
    AudioFramePosition framePosition_ = 0;
    std::vector<float> interleaved_;
};

}  // namespace audio

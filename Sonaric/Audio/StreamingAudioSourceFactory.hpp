#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Audio/DiskBackedAudioSampleSource.hpp"

#include <cstdint>
#include <filesystem>
#include <utility>

namespace audio {
class AudioConverter;
class AudioFile;
}  // namespace audio

namespace sonaric {

/// Converts audio files, block by block, into temporary files of mono 32-bit float samples
/// and maps them, so that long recordings are read by window without holding them in memory.
class StreamingAudioSourceFactory {
public:
    StreamingAudioSourceFactory();

    /// Converts the file at `url` (any format the platform reads) to mono samples at
    /// `targetSampleRate` in a new temporary file "sonaric-streaming-<id>.raw", readable by
    /// its owner only, in the temporary folder. Returns the source over it and the seconds the
    /// whole operation took. Every failure is a `StreamingAudioError`; no file is left behind.
    std::pair<DiskBackedAudioSampleSource, double> makeDiskBackedSource(const std::filesystem::path& url,
                                                                        std::int64_t targetSampleRate) const;

private:
    std::int64_t convertBlocks(audio::AudioFile& file, audio::AudioConverter& converter, int handle) const;

    AppLogger logger_;
};

}  // namespace sonaric

#pragma once

namespace audio {

/// The container and encoding of an audio file written by `AudioFile`.
enum class AudioFileType {
    wavInt16,    ///< RIFF WAVE, 16-bit signed PCM
    wavFloat32,  ///< RIFF WAVE, 32-bit IEEE float
    flacInt16,   ///< FLAC, 16-bit
    oggVorbis,   ///< Ogg Vorbis
    mp3,         ///< MPEG-1/2 Layer III
};

}  // namespace audio

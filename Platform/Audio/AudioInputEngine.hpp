#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace audio {

/// Records the system's default input device (the default source of the PulseAudio server, or
/// of PipeWire through pipewire-pulse) and hands the audio to a tap in blocks of a fixed number
/// of frames, in the device's own rate and channel count as 32-bit float, non-interleaved.
///
/// Use: read `inputFormat()`, `installTap()`, `start()`; `stop()` ends the recording. Each engine
/// records once; make a new one for the next recording.
class AudioInputEngine {
public:
    /// Called on the sound server's thread with each full block, and with the last, shorter
    /// block at `stop()`. It must not call back into the engine.
    using TapBlock = std::function<void(const AudioPCMBuffer& buffer)>;
    /// Called once, on the sound server's thread, when a running recording dies: the sound
    /// server went away, or the input device was removed. The text says why. It must not call
    /// back into the engine; `stop()` afterwards still hands over what was recorded.
    using FailureBlock = std::function<void(const std::string& reason)>;

    AudioInputEngine();
    ~AudioInputEngine();
    AudioInputEngine(const AudioInputEngine&) = delete;
    AudioInputEngine& operator=(const AudioInputEngine&) = delete;

    /// The default input device's format (32-bit float, non-interleaved, its rate and channel
    /// count); none when there is no sound server or no input device.
    std::optional<AudioFormat> inputFormat();

    /// Sets the block size and the receiver. The format must be the one `inputFormat()` gave.
    void installTap(AudioFrameCount bufferSize, const AudioFormat& format, TapBlock block);
    void removeTap();
    /// Sets the receiver of a running recording's failure; set it before `start()`.
    void setFailureHandler(FailureBlock block);

    /// Starts recording. Throws AudioInputError when there is no tap, no server or the server
    /// refuses the stream.
    void start();
    /// Hands what was recorded since the last full block to the tap, then stops. Nothing
    /// recorded is dropped. Does nothing when not recording.
    void stop();
    bool isRunning() const;

    /// Whether a sound server with an input device can be reached now.
    static bool isInputAvailable();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace audio

#pragma once

#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioInputEngine.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace murmly {

// Records the default microphone for one dictation as 16 kHz mono 32-bit float samples and
// publishes a loudness level from 0 to 1 for the level meters. Lives on the GUI thread; the
// audio arrives on the sound server's thread in 4096-frame blocks, is converted when the device
// format differs, and is appended to the buffer manager under its lock.
class AudioCaptureService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY isCapturingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)

public:
    static constexpr audio::AudioFrameCount tapBufferSize = 4096;

    explicit AudioCaptureService(std::unique_ptr<AudioBufferManager> bufferManager, QObject* parent = nullptr);
    ~AudioCaptureService() override;

    // 32-bit float, 16000 Hz, 1 channel, non-interleaved; made once for the process.
    static const audio::AudioFormat& targetFormat();

    bool isCapturing() const noexcept { return isCapturing_; }
    float audioLevel() const noexcept { return audioLevel_; }
    AudioBufferManager& bufferManager() noexcept { return *bufferManager_; }

    // Starts recording; does nothing while already recording. Connecting to the sound server
    // can take seconds when it hangs: call it off the GUI thread (one call at a time, and no
    // stopCapture meanwhile); the engine and isCapturing are then handed to this object's thread
    // before anything posted there after the call returns. Throws MurmlyError
    // audioEngineFailure when there is no input device or no converter for its format, and the
    // sound server's audio::AudioInputError unchanged when the recording cannot start.
    void startCapture();
    // Stops recording and returns the recording, including the audio of the last, partial block
    // and what the converter still held. Returns an empty recording when not recording.
    std::vector<float> stopCapture();

    // The tap's step for one block of device audio: convert, append, publish the level.
    void processBuffer(const audio::AudioPCMBuffer& buffer);

    // Whether a device of this format needs conversion (rate or channel count differ).
    static bool needsConversion(const audio::AudioFormat& deviceFormat);
    // Frames of 16 kHz output room for one block: 16000 / inputRate x frames, truncated.
    static std::uint32_t outputCapacity(double inputRate, audio::AudioFrameCount frames);
    // 0 for no samples; otherwise the rms in dBFS mapped from [-60, 0] onto [0, 1].
    static float level(const std::vector<float>& samples);

signals:
    void isCapturingChanged();
    void audioLevelChanged();
    // Once per recording, when the buffer manager is full: later audio is being dropped.
    void recordingLimitReached();
    // Once per recording, when it dies while capturing (the sound server went away, the
    // microphone was removed): nothing more will arrive. What was recorded until then stays in
    // the buffer for stopCapture(). `reason` says what happened; `seconds` is what was recorded.
    void captureFailed(const QString& reason, double seconds);

private:
    std::optional<std::vector<float>> convert(const audio::AudioPCMBuffer& buffer);
    std::vector<float> drainConverter();
    void setIsCapturing(bool value);
    void setAudioLevel(float value);

    std::unique_ptr<AudioBufferManager> bufferManager_;
    std::unique_ptr<audio::AudioInputEngine> audioEngine_;
    std::unique_ptr<audio::AudioConverter> converter_;
    bool isCapturing_ = false;
    float audioLevel_ = 0;
    // Changes at every start and stop, so that level updates still queued from an earlier
    // recording are dropped instead of showing a stale level.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> limitReported_{false};
};

}  // namespace murmly

#pragma once

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct soxr;

namespace audio {

/// Converts a stream of PCM buffers from one format to another: sample type, layout,
/// channels (many to mono by averaging, mono to many by copying, or the same count) and
/// sample rate (any rate to any rate, high-quality band-limited resampling that keeps the
/// signal aligned in time).
///
/// The converter keeps its filter state between calls, so a stream converted buffer by
/// buffer gives the same samples as the whole stream converted at once. Input is pulled
/// through a callback; when the callback reports the end of the stream the filter is
/// flushed, and once everything is handed out `convert` reports `endOfStream` until
/// `reset()` is called.
///
/// One converter serves one stream: it is not safe to call from two threads at once.
class AudioConverter {
public:
    /// What the input callback reports.
    enum class InputStatus {
        haveData,     ///< the returned buffer holds input
        noDataNow,    ///< no input at the moment; more may come later
        endOfStream,  ///< no input now or later
    };

    /// What one `convert` call reports.
    enum class OutputStatus {
        haveData,     ///< the output buffer is full and more output may follow
        inputRanDry,  ///< the callback had no data now; the output holds what there was
        endOfStream,  ///< everything has been handed out; the output holds the last frames
        error,        ///< nothing usable was produced; the error says why
    };

    /// Asked for input whenever the converter needs more: receives the number of output
    /// frames still wanted and sets the status. The buffer must stay valid until the next
    /// call of the callback or the end of `convert`, and must be in the input format.
    using InputBlock = std::function<const AudioPCMBuffer*(AudioFrameCount framesWanted, InputStatus& status)>;

    /// Nothing when the channel counts cannot be mapped (neither equal nor either of them 1)
    /// or the resampler cannot be set up.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& inputFormat, const AudioFormat& outputFormat);

    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioFormat& inputFormat() const { return inputFormat_; }
    const AudioFormat& outputFormat() const { return outputFormat_; }

    /// Fills `outputBuffer` (which must be in the output format) from its first frame and
    /// sets its frame length. On `error`, `error` is set and the buffer is empty.
    OutputStatus convert(AudioPCMBuffer& outputBuffer, std::optional<AudioError>& error,
                         const InputBlock& inputBlock);

    /// Receives converted audio, one block of at most the block size at a time.
    using Sink = std::function<void(const AudioPCMBuffer& block)>;

    /// The conversion loop every stream uses: pulls from `inputBlock` and converts until the
    /// callback has no data now (`inputRanDry`) or the stream has ended and everything is
    /// handed out (`endOfStream`), handing the output to `sink` in blocks of `blockFrames`.
    /// Throws AudioError when the conversion fails.
    OutputStatus convertAvailable(const InputBlock& inputBlock, const Sink& sink, AudioFrameCount blockFrames = 4096);

    /// Converts all of `input` as the rest of the stream and ends it, handing the output to
    /// `sink` in blocks of `blockFrames` as each slice of input is converted: memory stays
    /// bounded by one slice whatever the input's length and the ratio of the rates. Throws
    /// AudioError when the conversion fails or `input` is not in the input format.
    void convertToEnd(const AudioPCMBuffer& input, const Sink& sink, AudioFrameCount blockFrames = 4096);

    /// Forgets all buffered input and output and the end of the stream: ready for a new stream.
    void reset();

private:
    AudioConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat, soxr* resampler);

    void process(const AudioPCMBuffer& input, std::size_t first, std::size_t frames);
    void flushResampler();
    void runResampler(const float* input, std::size_t frames);
    AudioFrameCount takePending(AudioPCMBuffer& output, AudioFrameCount offset);
    std::size_t pendingFrames() const;
    std::size_t inputSliceFrames() const;

    AudioFormat inputFormat_;
    AudioFormat outputFormat_;
    soxr* resampler_;  // null when the rates are equal
    std::vector<float> mixed_;     // input in the output channel layout, interleaved
    std::vector<float> resampled_;
    std::vector<float> pending_;   // output not handed out yet, interleaved
    std::size_t pendingStart_ = 0; // first frame of pending_ not handed out
    bool inputEnded_ = false;
    bool flushed_ = false;
};

}  // namespace audio

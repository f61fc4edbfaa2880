#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"

namespace sonaric {

/// Turns latent frames into audio with the Mimi decoder on a thread of its own, one frame behind
/// the frame loop: frame n's audio is decoded while the flow language model and the flow decoder
/// make frame n + 1, which needs only frame n's latent. Frames come out in order and the decoder
/// state carries from each to the next exactly as in a plain loop, so the samples are the same.
/// The decoding thread runs its work inline (a frame's products are small); the loop keeps the
/// pool. It is one thread for the whole process, so what a thread sets up on its first decoding
/// (the product libraries' buffers, scratch pages) is set up once and not in every utterance's
/// first frame.
class PocketTtsFrameDecoder {
public:
    PocketTtsFrameDecoder(coreml::MLModel& model, PocketTtsSynthesizer::MimiState& state);
    ~PocketTtsFrameDecoder();
    PocketTtsFrameDecoder(const PocketTtsFrameDecoder&) = delete;
    PocketTtsFrameDecoder& operator=(const PocketTtsFrameDecoder&) = delete;

    /// Waits for the frame before, then starts decoding `latent`. A failure of an earlier frame
    /// is thrown here.
    void push(std::vector<float> latent);
    /// Waits for the last frame and hands over every frame's samples so far, in order. A failure
    /// is thrown here.
    std::vector<std::vector<float>> finish();

    /// Decodes one silent frame from a copy of `initialState` and drops it: the one-off costs of
    /// a first decoding (the decoder's and the decoding thread's) are paid here, at load, instead
    /// of in the first audio a listener waits for.
    static void warmUp(coreml::MLModel& model, const PocketTtsSynthesizer::MimiState& initialState);

private:
    void waitForIdle(std::unique_lock<std::mutex>& lock);
    void decodePending();

    coreml::MLModel& model_;
    PocketTtsSynthesizer::MimiState& state_;
    std::vector<std::vector<float>> frames_;
    std::optional<std::vector<float>> pending_;
    std::exception_ptr failure_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace sonaric

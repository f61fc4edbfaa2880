#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"

namespace sonaric {

/// Turns latent frames into audio with the Mimi decoder on a thread of its own, one frame behind
/// the frame loop: frame n's audio is decoded while the flow language model and the flow decoder
/// make frame n + 1, which needs only frame n's latent. Frames come out in order and the decoder
/// state carries from each to the next exactly as in a plain loop, so the samples are the same.
/// The decoding thread runs its work inline (a frame's products are small); the loop keeps the
/// pool.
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

private:
    void waitForIdle(std::unique_lock<std::mutex>& lock);
    void work();

    coreml::MLModel& model_;
    PocketTtsSynthesizer::MimiState& state_;
    std::vector<std::vector<float>> frames_;
    std::optional<std::vector<float>> pending_;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace sonaric

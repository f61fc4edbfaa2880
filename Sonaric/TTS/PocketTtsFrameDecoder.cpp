#include "Sonaric/TTS/PocketTtsFrameDecoder.hpp"

#include "Platform/Compute/OnCallingThread.hpp"

namespace sonaric {

PocketTtsFrameDecoder::PocketTtsFrameDecoder(coreml::MLModel& model, PocketTtsSynthesizer::MimiState& state)
    : model_(model), state_(state), thread_([this] { work(); }) {}

PocketTtsFrameDecoder::~PocketTtsFrameDecoder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PocketTtsFrameDecoder::waitForIdle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !pending_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void PocketTtsFrameDecoder::push(std::vector<float> latent) {
    {
        std::unique_lock lock(mutex_);
        waitForIdle(lock);
        pending_ = std::move(latent);
    }
    changed_.notify_all();
}

std::vector<std::vector<float>> PocketTtsFrameDecoder::finish() {
    std::unique_lock lock(mutex_);
    waitForIdle(lock);
    return std::move(frames_);
}

void PocketTtsFrameDecoder::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || pending_; });
        if (!pending_) return;
        const std::vector<float>& latent = *pending_;
        lock.unlock();
        std::vector<float> samples;
        std::exception_ptr failure;
        try {
            compute::onCallingThread([&] { samples = PocketTtsSynthesizer::runMimiDecoder(latent, state_, model_); });
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) {
            failure_ = failure;
        } else {
            frames_.push_back(std::move(samples));
        }
        pending_.reset();
        changed_.notify_all();
    }
}

}  // namespace sonaric

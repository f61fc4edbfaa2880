#include "Sonaric/TTS/PocketTtsFrameDecoder.hpp"

#include "Platform/Compute/OnCallingThread.hpp"
#include "Sonaric/TTS/PocketTtsConstants.hpp"

#include <deque>
#include <functional>
#include <thread>

namespace sonaric {

namespace {

// The thread every decoder's frames are decoded on, in the order they are handed over. Never
// destroyed, like the shared pool: a frame may still be decoding when the process exits.
class DecodingThread {
public:
    static DecodingThread& shared() {
        static DecodingThread* const instance = new DecodingThread;
        return *instance;
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        changed_.notify_one();
    }

private:
    DecodingThread() { std::thread([this] { run(); }).detach(); }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !jobs_.empty(); });
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace

PocketTtsFrameDecoder::PocketTtsFrameDecoder(coreml::MLModel& model, PocketTtsSynthesizer::MimiState& state)
    : model_(model), state_(state) {}

PocketTtsFrameDecoder::~PocketTtsFrameDecoder() {
    // A frame still decoding reads this decoder's state and writes its frames.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
}

void PocketTtsFrameDecoder::warmUp(coreml::MLModel& model, const PocketTtsSynthesizer::MimiState& initialState) {
    PocketTtsSynthesizer::MimiState state;
    for (const auto& [name, array] : initialState) {
        auto copy = std::make_shared<coreml::MLMultiArray>(array->shape(), array->dataType());
        if (array->dataType() == coreml::MLMultiArrayDataType::int32) {
            std::vector<std::int32_t> values(static_cast<std::size_t>(array->count()));
            array->copyTo(values.data());
            copy->copyFrom(values.data());
        } else {
            std::vector<float> values(static_cast<std::size_t>(array->count()));
            array->copyTo(values.data());
            copy->copyFrom(values.data());
        }
        state[name] = std::move(copy);
    }
    PocketTtsFrameDecoder decoder(model, state);
    decoder.push(std::vector<float>(PocketTtsConstants::latentDim, 0.0f));
    decoder.finish();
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
    DecodingThread::shared().post([this] { decodePending(); });
}

std::vector<std::vector<float>> PocketTtsFrameDecoder::finish() {
    std::unique_lock lock(mutex_);
    waitForIdle(lock);
    return std::move(frames_);
}

void PocketTtsFrameDecoder::decodePending() {
    // pending_ stays set, and so unchanged, until this frame is done.
    const std::vector<float>& latent = *pending_;
    std::vector<float> samples;
    std::exception_ptr failure;
    try {
        compute::onCallingThread([&] { samples = PocketTtsSynthesizer::runMimiDecoder(latent, state_, model_); });
    } catch (...) {
        failure = std::current_exception();
    }
    // Notified under the lock: once it is released this decoder may be gone.
    std::lock_guard lock(mutex_);
    if (failure) {
        failure_ = failure;
    } else {
        frames_.push_back(std::move(samples));
    }
    pending_.reset();
    changed_.notify_all();
}

}  // namespace sonaric

#include "Sonaric/Diagnostics/ProgressEmitter.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace sonaric {

struct ProgressEmitter::State {
    mutable std::mutex mutex;
    std::optional<Stream::Continuation> continuation;
    std::optional<Stream> streamStorage;
    bool isActive = false;

    /// What a reset takes out of the emitter. It is released after the lock, because dropping the
    /// last writer of an unfinished stream ends that stream and runs its termination handler.
    struct Dropped {
        std::optional<Stream::Continuation> continuation;
        std::optional<Stream> stream;
    };

    /// With `mutex` held.
    static Stream startLocked(const std::shared_ptr<State>& state) {
        if (state->streamStorage) {
            return *state->streamStorage;
        }
        auto [stream, continuation] = Stream::make();
        // Whenever this stream ends, the emitter opens a fresh one; an old stream that ends after
        // it was replaced changes nothing.
        continuation.onTermination([weak = std::weak_ptr<State>(state), id = stream.id()](Stream::Termination) {
            if (auto alive = weak.lock()) {
                resetIfCurrent(alive, id);
            }
        });
        state->continuation = continuation;
        state->streamStorage = stream;
        state->isActive = true;
        continuation.yield(0.0);
        return stream;
    }

    /// With `mutex` held.
    static Dropped resetLocked(const std::shared_ptr<State>& state) {
        Dropped dropped{std::exchange(state->continuation, std::nullopt),
                        std::exchange(state->streamStorage, std::nullopt)};
        state->isActive = false;
        startLocked(state);
        return dropped;
    }

    static void resetIfCurrent(const std::shared_ptr<State>& state, const void* id) {
        Dropped dropped;
        std::lock_guard lock(state->mutex);
        if (state->streamStorage && state->streamStorage->id() == id) {
            dropped = resetLocked(state);
        }
    }
};

ProgressEmitter::ProgressEmitter() : state_(std::make_shared<State>()) {}

ProgressEmitter::~ProgressEmitter() = default;

ProgressEmitter::Stream ProgressEmitter::startSession() {
    std::lock_guard lock(state_->mutex);
    return State::startLocked(state_);
}

void ProgressEmitter::finishSession() {
    std::optional<Stream::Continuation> continuation;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->isActive) {
            State::startLocked(state_);
            return;
        }
        continuation = state_->continuation;
    }
    if (continuation) {
        continuation->yield(1.0);
        continuation->finish();  // the termination handler opens the next stream
    }
}

void ProgressEmitter::reset() {
    State::Dropped dropped;
    std::lock_guard lock(state_->mutex);
    dropped = State::resetLocked(state_);
}

ProgressEmitter::Stream ProgressEmitter::currentStream() {
    std::lock_guard lock(state_->mutex);
    return State::startLocked(state_);
}

void ProgressEmitter::report(double fraction) {
    std::lock_guard lock(state_->mutex);
    if (state_->isActive && state_->continuation) {
        state_->continuation->yield(std::clamp(fraction, 0.0, 1.0));
    }
}

void ProgressEmitter::fail(std::exception_ptr error) {
    std::optional<Stream::Continuation> continuation;
    {
        std::lock_guard lock(state_->mutex);
        continuation = state_->continuation;
    }
    if (continuation) {
        continuation->finish(std::move(error));
    }
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(state_->mutex);
    return state_->isActive;
}

}  // namespace sonaric

#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sonaric {

/// A closeable, unbounded queue between producers and a consumer: the reading end of a stream
/// of values that a `Continuation` writes. `next()` blocks until a value arrives or the stream
/// ends; a stream finished with an error hands out the values still buffered, then throws the
/// error once, then reports the end.
///
/// Copies of a stream share it, and so do copies of its continuation. The stream terminates
/// once: when the continuation finishes it (with or without an error), when the last copy of
/// the continuation is destroyed (finished normally), or when the consumer cancels it or the
/// last copy of the reading end is destroyed (cancelled). The termination handler runs once,
/// on the thread that terminated the stream, without any lock of the stream held. Values
/// yielded after termination are dropped.
///
///     auto [stream, continuation] = AsyncStream<double>::make();
///     continuation.yield(0.5);
///     continuation.finish();
///     for (double value : stream) { ... }
template <typename T>
class AsyncStream {
public:
    enum class Termination { finished, cancelled };
    using TerminationHandler = std::function<void(Termination)>;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> buffer;
        bool terminated = false;
        std::exception_ptr error;
        TerminationHandler onTermination;

        /// Ends the stream; returns the handler to run (outside the lock), if this call ended it.
        TerminationHandler terminate(std::exception_ptr failure, bool cancelled) {
            TerminationHandler handler;
            {
                std::lock_guard lock(mutex);
                if (terminated) {
                    return {};
                }
                terminated = true;
                error = std::move(failure);
                if (cancelled) {
                    buffer.clear();
                }
                handler = std::move(onTermination);
                onTermination = nullptr;
            }
            changed.notify_all();
            return handler;
        }

        void end(std::exception_ptr failure, bool cancelled) {
            if (auto handler = terminate(std::move(failure), cancelled)) {
                handler(cancelled ? Termination::cancelled : Termination::finished);
            }
        }
    };

    /// Lives as long as some copy of one end: its destruction ends the stream.
    struct EndToken {
        std::shared_ptr<State> state;
        bool isReader;
        ~EndToken() {
            if (state) {
                state->end(nullptr, isReader);
            }
        }
    };

public:
    class Continuation {
    public:
        /// Buffers a value for the consumer; dropped after termination. Returns whether it was
        /// buffered: false tells the producer that nobody reads the stream any more.
        bool yield(T value) const {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->terminated) {
                    return false;
                }
                state_->buffer.push_back(std::move(value));
            }
            state_->changed.notify_all();
            return true;
        }

        void finish() const { state_->end(nullptr, false); }
        void finish(std::exception_ptr error) const { state_->end(std::move(error), false); }

        /// Sets the handler called when the stream terminates; called at once when it already has.
        void onTermination(TerminationHandler handler) const {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->terminated) {
                    state_->onTermination = std::move(handler);
                    return;
                }
            }
            if (handler) {
                handler(Termination::finished);
            }
        }

    private:
        friend class AsyncStream;
        Continuation(std::shared_ptr<State> state, std::shared_ptr<EndToken> writer)
            : state_(std::move(state)), writer_(std::move(writer)) {}

        std::shared_ptr<State> state_;
        std::shared_ptr<EndToken> writer_;
    };

    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<State>();
        // Built in place: a temporary token would end the stream when it is destroyed.
        std::shared_ptr<EndToken> reader(new EndToken{state, true});
        std::shared_ptr<EndToken> writer(new EndToken{state, false});
        return {AsyncStream(state, std::move(reader)), Continuation(state, std::move(writer))};
    }

    /// The next value; nothing once the stream has ended and its buffer is drained. Throws the
    /// error the stream was finished with, once, after the buffered values.
    std::optional<T> next() const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->buffer.empty() || state_->terminated; });
        if (!state_->buffer.empty()) {
            T value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return value;
        }
        if (state_->error) {
            std::rethrow_exception(std::exchange(state_->error, nullptr));
        }
        return std::nullopt;
    }

    /// The consumer stops listening: buffered values are dropped and the stream terminates as
    /// cancelled, waking a `next()` waiting on another thread.
    void cancel() const { state_->end(nullptr, true); }

    /// Identifies the shared stream: equal for copies of one stream.
    const void* id() const { return state_.get(); }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        iterator() = default;
        reference operator*() const { return *current_; }
        pointer operator->() const { return &*current_; }
        iterator& operator++() {
            current_ = stream_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& a, const iterator& b) { return !a.current_ && !b.current_; }

    private:
        friend class AsyncStream;
        explicit iterator(const AsyncStream* stream) : stream_(stream), current_(stream->next()) {}
        const AsyncStream* stream_ = nullptr;
        std::optional<T> current_;
    };

    /// Iterating blocks for each value and may throw the stream's error.
    iterator begin() const { return iterator(this); }
    iterator end() const { return iterator(); }

private:
    AsyncStream(std::shared_ptr<State> state, std::shared_ptr<EndToken> reader)
        : state_(std::move(state)), reader_(std::move(reader)) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<EndToken> reader_;
};

}  // namespace sonaric

#pragma once

#include "Sonaric/Support/AsyncStream.hpp"

#include <exception>
#include <memory>

namespace sonaric {

/// Publishes the progress of a long transcription as a stream of fractions from 0 to 1.
/// A session's stream starts with 0.0, carries the reported values and ends with 1.0, or with
/// the transcription's error. Whenever a stream ends, the emitter opens a fresh one, so that the
/// next consumer can subscribe before the next transcription starts. Safe to use from several
/// threads; operations are serialised by one lock.
class ProgressEmitter {
public:
    using Stream = AsyncStream<double>;

    ProgressEmitter();
    ~ProgressEmitter();
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    /// The current stream, opening a session with a new stream (first value 0.0) when there is none.
    Stream startSession();
    /// Ends an open session with 1.0; without one, makes sure a stream exists.
    void finishSession();
    /// Drops the current stream and opens a fresh one.
    void reset();
    /// The current stream, or `startSession()`'s when there is none.
    Stream currentStream();
    /// Publishes `fraction`, clamped to 0...1, while a session is open.
    void report(double fraction);
    /// Ends the current stream with `error`.
    void fail(std::exception_ptr error);

    bool isActive() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sonaric

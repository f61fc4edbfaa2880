#include "Sonaric/Diagnostics/ProgressEmitter.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace sonaric {
namespace {

/// Reads a stream to its end; a stream error is returned as its message.
std::pair<std::vector<double>, std::string> drain(const ProgressEmitter::Stream& stream) {
    std::vector<double> values;
    try {
        for (double value : stream) {
            values.push_back(value);
        }
    } catch (const std::exception& error) {
        return {values, error.what()};
    }
    return {values, ""};
}

TEST(ProgressEmitterTest, AConsumerFollowsOneSessionFromZeroToOne) {
    ProgressEmitter emitter;
    ProgressEmitter::Stream stream = emitter.currentStream();  // taken before the transcription
    auto consumer = std::async(std::launch::async, [stream] { return drain(stream); });

    emitter.startSession();  // already open: the same stream, no second 0.0
    emitter.report(0.25);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.finishSession();

    auto [values, error] = consumer.get();
    EXPECT_EQ(values, (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));
    EXPECT_EQ(error, "");
}

TEST(ProgressEmitterTest, AfterASessionTheNextStreamStartsAfresh) {
    ProgressEmitter emitter;
    ProgressEmitter::Stream first = emitter.startSession();
    EXPECT_EQ(emitter.startSession().id(), first.id());
    emitter.finishSession();

    ProgressEmitter::Stream second = emitter.currentStream();
    EXPECT_NE(second.id(), first.id());
    EXPECT_TRUE(emitter.isActive());
    emitter.report(0.5);
    emitter.fail(std::make_exception_ptr(std::runtime_error("model failed")));

    EXPECT_EQ(drain(first).first, (std::vector<double>{0.0, 1.0}));
    auto [values, error] = drain(second);
    EXPECT_EQ(values, (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(error, "model failed");

    ProgressEmitter::Stream third = emitter.currentStream();
    EXPECT_NE(third.id(), second.id());
    EXPECT_EQ(third.next(), 0.0);
}

TEST(ProgressEmitterTest, NothingIsPublishedBeforeASessionAndResetReplacesTheStream) {
    ProgressEmitter emitter;
    emitter.report(0.5);  // no session yet: nothing to publish into
    EXPECT_FALSE(emitter.isActive());

    ProgressEmitter::Stream stream = emitter.currentStream();
    emitter.reset();
    ProgressEmitter::Stream fresh = emitter.currentStream();

    EXPECT_NE(fresh.id(), stream.id());
    EXPECT_EQ(drain(stream).first, std::vector<double>{0.0});  // the dropped stream ends
    EXPECT_EQ(fresh.next(), 0.0);

    // A consumer that gives up on the stream gets a fresh one next time.
    fresh.cancel();
    EXPECT_NE(emitter.currentStream().id(), fresh.id());
}

TEST(ProgressEmitterTest, FinishingWithoutASessionOpensOne) {
    ProgressEmitter emitter;
    emitter.finishSession();
    EXPECT_TRUE(emitter.isActive());
    EXPECT_EQ(emitter.currentStream().next(), 0.0);
}

}  // namespace
}  // namespace sonaric

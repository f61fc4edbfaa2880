#include "Sonaric/Support/AsyncStream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace sonaric {
namespace {

using Stream = AsyncStream<int>;

std::vector<int> drain(const Stream& stream) {
    std::vector<int> values;
    for (int value : stream) {
        values.push_back(value);
    }
    return values;
}

TEST(AsyncStreamTest, DeliversBufferedValuesThenTheEnd) {
    auto [stream, continuation] = Stream::make();
    std::vector<Stream::Termination> terminations;
    continuation.onTermination([&](Stream::Termination how) { terminations.push_back(how); });

    continuation.yield(1);
    continuation.yield(2);
    continuation.finish();
    continuation.yield(3);  // after the end: dropped
    continuation.finish();  // twice: no second termination

    EXPECT_EQ(drain(stream), (std::vector<int>{1, 2}));
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(terminations, (std::vector<Stream::Termination>{Stream::Termination::finished}));
}

TEST(AsyncStreamTest, AnErrorFollowsTheBufferedValuesOnce) {
    auto [stream, continuation] = Stream::make();
    continuation.yield(7);
    continuation.finish(std::make_exception_ptr(std::runtime_error("transcription failed")));

    EXPECT_EQ(stream.next(), 7);
    EXPECT_THROW(stream.next(), std::runtime_error);
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStreamTest, AWaitingConsumerWakesForValuesFromAnotherThread) {
    auto [stream, continuation] = Stream::make();
    auto consumer = std::async(std::launch::async, [stream = stream] { return drain(stream); });
    std::thread producer([continuation = continuation] {
        for (int i = 0; i < 100; ++i) {
            continuation.yield(i);
        }
        continuation.finish();
    });
    producer.join();

    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(consumer.get(), expected);
}

TEST(AsyncStreamTest, EndsWhenEitherSideGoesAway) {
    std::vector<Stream::Termination> terminations;
    {
        // The last continuation dropped: the stream finishes normally.
        auto made = Stream::make();
        Stream stream = made.first;
        {
            auto continuation = std::move(made.second);
            continuation.onTermination([&](Stream::Termination how) { terminations.push_back(how); });
            continuation.yield(5);
        }
        EXPECT_EQ(drain(stream), std::vector<int>{5});
    }
    {
        // The consumer cancels while a value is buffered: it is dropped, and a waiting reader wakes.
        auto [stream, continuation] = Stream::make();
        continuation.onTermination([&](Stream::Termination how) { terminations.push_back(how); });
        EXPECT_TRUE(continuation.yield(1));
        stream.cancel();
        EXPECT_FALSE(continuation.yield(2));  // the producer learns that nobody reads any more
        EXPECT_EQ(stream.next(), std::nullopt);
    }
    {
        // The last reading end dropped.
        auto made = Stream::make();
        auto continuation = made.second;
        continuation.onTermination([&](Stream::Termination how) { terminations.push_back(how); });
        made = Stream::make();  // releases the first stream's reading end (and its other continuation copy)
    }
    EXPECT_EQ(terminations, (std::vector<Stream::Termination>{Stream::Termination::finished,
                                                               Stream::Termination::cancelled,
                                                               Stream::Termination::cancelled}));
}

}  // namespace
}  // namespace sonaric

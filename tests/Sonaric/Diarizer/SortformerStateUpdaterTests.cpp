#include "Sonaric/Diarizer/SortformerError.hpp"
#include "Sonaric/Diarizer/SortformerStateUpdater.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sonaric::SortformerConfig;
using sonaric::SortformerError;
using sonaric::SortformerStateUpdater;
using sonaric::SortformerStreamingState;

constexpr std::size_t D = 512;
constexpr std::size_t N = 4;

/// A window of `frames` embedding rows; row k holds the value `firstId + k` everywhere, so rows
/// can be recognised wherever they end up.
std::vector<float> embeddings(int frames, int firstId) {
    std::vector<float> rows(static_cast<std::size_t>(frames) * D);
    for (std::size_t k = 0; k < static_cast<std::size_t>(frames); ++k)
        std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(k * D), D, static_cast<float>(firstId + static_cast<int>(k)));
    return rows;
}

/// Probabilities for the cache rows, FIFO rows and window frames of the state, as a model
/// would give them: each row's probabilities follow from the frame id its embedding carries.
template <class Pattern>
std::vector<float> predictions(const SortformerStreamingState& state, int windowFrames, int firstWindowId,
                               Pattern pattern) {
    std::vector<float> preds;
    const auto add = [&](int id) {
        const std::vector<float> row = pattern(id);
        preds.insert(preds.end(), row.begin(), row.end());
    };
    for (int r = 0; r < state.spkcacheLength; ++r) add(static_cast<int>(state.spkcache[static_cast<std::size_t>(r) * D]));
    for (int r = 0; r < state.fifoLength; ++r) add(static_cast<int>(state.fifo[static_cast<std::size_t>(r) * D]));
    for (int f = 0; f < windowFrames; ++f) add(firstWindowId + f);
    return preds;
}

TEST(SortformerStateUpdaterTest, FirstWindowFillsTheFifoAndSplitsConfirmedFromTentative) {
    const SortformerStateUpdater updater(SortformerConfig::defaults());
    SortformerStreamingState state(SortformerConfig::defaults());
    std::vector<float> preds(13 * N);
    for (std::size_t k = 0; k < preds.size(); ++k) preds[k] = static_cast<float>(k) / 100.0f;
    const auto result = updater.streamingUpdate(state, embeddings(13, 0), preds, 0, 7);
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo, embeddings(6, 0));
    ASSERT_TRUE(state.fifoPreds);
    EXPECT_EQ(*state.fifoPreds, std::vector<float>(preds.begin(), preds.begin() + 24));
    EXPECT_EQ(result.confirmed, *state.fifoPreds);
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 24, preds.end()));
}

TEST(SortformerStateUpdaterTest, FifoOverflowMovesFramesToTheCacheAndAveragesSilence) {
    const auto config = SortformerConfig::defaults();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    int id = 1;
    // Frame 1 sums to 0.19 (silence), frame 2 to exactly 0.2 (not silence).
    const auto pattern = [](int frame) {
        if (frame == 1) return std::vector<float>{0.1f, 0.09f, 0.0f, 0.0f};
        if (frame == 2) return std::vector<float>{0.1f, 0.1f, 0.0f, 0.0f};
        return std::vector<float>{0.6f, 0.1f, 0.0f, 0.0f};
    };
    for (int k = 0; k < 7; ++k) {
        // Windows of 1 + 6 + 7 frames (the first without left context).
        const int left = k == 0 ? 0 : 1;
        updater.streamingUpdate(state, embeddings(left + 13, id - left), predictions(state, left + 13, id - left, pattern),
                                left, 7);
        id += 6;
    }
    // 42 frames > 40: pop max(31, 2) = 31.
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.spkcacheLength, 31);
    EXPECT_EQ(state.fifo.size(), 11 * D);
    EXPECT_EQ(state.fifo.front(), 32.0f);
    EXPECT_EQ(state.spkcache, embeddings(31, 1));
    EXPECT_FALSE(state.spkcachePreds);
    EXPECT_EQ(state.fifoPreds->size(), 11 * N);
    EXPECT_EQ(state.silenceFrameCount, 1);
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, 1.0f));
}

TEST(SortformerStateUpdaterTest, FirstCacheOverflowCompressesToCapacityGroupedBySpeaker) {
    const auto config = SortformerConfig::defaults();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    int id = 1;
    int updates = 0;
    // Speakers take turns every 10 frames.
    const auto pattern = [](int frame) {
        std::vector<float> row(N, 0.02f);
        row[static_cast<std::size_t>((frame / 10) % 4)] = 0.9f;
        return row;
    };
    while (!state.spkcachePreds) {
        const int left = updates == 0 ? 0 : 1;
        updater.streamingUpdate(state, embeddings(left + 13, id - left), predictions(state, left + 13, id - left, pattern),
                                left, 7);
        id += 6;
        ++updates;
        ASSERT_LT(updates, 100);
        EXPECT_LE(state.fifoLength, config.fifoLen);
        EXPECT_LE(state.spkcacheLength, config.spkcacheLen);
    }
    EXPECT_EQ(state.spkcacheLength, 188);
    ASSERT_EQ(state.spkcache.size(), 188 * D);
    ASSERT_EQ(state.spkcachePreds->size(), 188 * N);
    // Every speaker's group: its frames in time order, then three silence rows (zero rows: no
    // frame was silent), then the next speaker's.
    int silenceRows = 0;
    int group = 0;
    float previous = -1.0f;
    for (std::size_t row = 0; row < 188; ++row) {
        const float value = state.spkcache[row * D];
        const bool silent = value == 0.0f && state.spkcachePreds->at(row * N) == 0.0f &&
                            state.spkcachePreds->at(row * N + 1) == 0.0f;
        if (silent) {
            ++silenceRows;
            previous = -1.0f;
            continue;
        }
        if (previous < 0) ++group;
        EXPECT_GT(value, previous) << "row " << row;
        previous = value;
    }
    EXPECT_GE(silenceRows, 12);
    EXPECT_EQ(group, 4);
}

TEST(SortformerStateUpdaterTest, CompressionBreaksTiesTowardsTheEarlierFrame) {
    // A cache of 16 with 3 silence slots per speaker: one slot per speaker is left, the weak
    // boost picks one frame, and the capacity keeps four real frames in all.
    const auto config = sonaric::SortformerConfig::clamped(2, 0, 0, 2, 16, 2, 3);
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const auto pattern = [](int) { return std::vector<float>{0.9f, 0.0f, 0.0f, 0.0f}; };
    int id = 100;
    while (!state.spkcachePreds) {
        updater.streamingUpdate(state, embeddings(2, id), predictions(state, 2, id, pattern), 0, 0);
        id += 2;
        ASSERT_LT(id, 200);
    }
    ASSERT_EQ(state.spkcacheLength, 16);
    // Frames 16 and 17 entered last (+0.05) and 16 also won the weak boost; of the equal rest,
    // the earliest frames 0 and 1 win. The twelve silence rows follow.
    const std::vector<float> expected{100, 101, 116, 117, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t row = 0; row < 16; ++row) EXPECT_EQ(state.spkcache[row * D], expected[row]) << row;
    EXPECT_EQ((*state.spkcachePreds)[3 * N], 0.9f);
    EXPECT_EQ((*state.spkcachePreds)[4 * N], 0.0f);
}

TEST(SortformerStateUpdaterTest, ShortInputsNameWhatIsMissing) {
    const SortformerStateUpdater updater(SortformerConfig::defaults());
    SortformerStreamingState state(SortformerConfig::defaults());
    state.spkcacheLength = 20;
    state.spkcache = embeddings(20, 0);
    state.fifoLength = 20;
    state.fifo = embeddings(20, 0);
    struct Case {
        std::size_t embRows, preds;
        const char* text;
    };
    const std::size_t full = N * (40 + 14);
    const Case cases[] = {
        {14, 100, "Not enough predictions for FIFO in streaming update: 160 > 100"},
        {5, full, "Not enough chunk embeddings for streaming update: 4096 > 2560"},
        {14, N * 45, "Not enough predictions for chunk in streaming update: 188 > 180"},
        {14, N * 50, "Not enough predictions for tentative predictions in streaming update: 216 > 200"},
    };
    for (const auto& c : cases) {
        const SortformerStreamingState before = state;
        try {
            updater.streamingUpdate(state, embeddings(static_cast<int>(c.embRows), 0), std::vector<float>(c.preds, 0.25f), 1, 7);
            ADD_FAILURE() << c.text;
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.text(), c.text);
        }
        EXPECT_EQ(state.fifoLength, before.fifoLength);
        EXPECT_EQ(state.fifo, before.fifo);
        EXPECT_EQ(state.spkcacheLength, before.spkcacheLength);
    }
    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f}), std::vector<float>{0.5f});
    EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
}

}  // namespace

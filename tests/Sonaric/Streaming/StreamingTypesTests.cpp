#include "Sonaric/Streaming/StreamingAsrConfig.hpp"
#include "Sonaric/Streaming/StreamingAsrError.hpp"
#include "Sonaric/Streaming/StreamingTranscriptionUpdate.hpp"
#include "Sonaric/Streaming/Tokenizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

using namespace sonaric;

TEST(StreamingAsrConfig, PresetsAndDerivedConfigurations) {
    EXPECT_EQ(StreamingAsrConfig::makeDefault(), (StreamingAsrConfig{15.0, 2.0, 10.0, 2.0, 10.0, 0.85}));
    EXPECT_EQ(StreamingAsrConfig::streaming(), (StreamingAsrConfig{11.0, 1.0, 2.0, 2.0, 10.0, 0.8}));
    EXPECT_EQ(StreamingAsrConfig::custom(1.0, 0.9), (StreamingAsrConfig{1.0, 0.5, 10.0, 2.0, 10.0, 0.9}));
    EXPECT_EQ(StreamingAsrConfig::withThreshold(0.9, 1.0), StreamingAsrConfig::custom(1.0, 0.9));
    EXPECT_EQ(StreamingAsrConfig::custom(2.0, 0.7).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(StreamingAsrConfig::custom(7.5, 0.7).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(StreamingAsrConfig::custom(std::nan(""), 0.7).hypothesisChunkSeconds, 1.0);
}

TEST(StreamingAsrConfig, WindowSamplesOfThePresets) {
    const auto def = StreamingAsrConfig::makeDefault().validatedSamples();
    EXPECT_EQ(def.chunk + def.right, 272000);                // first window 17 s
    EXPECT_EQ(def.left + def.chunk + def.right, 432000);     // later windows 27 s
    const auto streaming = StreamingAsrConfig::streaming().validatedSamples();
    EXPECT_EQ(streaming.chunk + streaming.right, 208000);    // first window 13 s
    EXPECT_EQ(streaming.left + streaming.chunk + streaming.right, 240000);
}

TEST(StreamingAsrConfig, ConfigurationsThatCouldNeverAdvanceAreRejected) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const StreamingAsrConfig bad[] = {
        {0.0, 1, 2, 2, 10, 0.8},       // a chunk of no samples
        {0.00001, 1, 2, 2, 10, 0.8},   // less than one sample
        {nan, 1, 2, 2, 10, 0.8},
        {inf, 1, 2, 2, 10, 0.8},
        {-1.0, 1, 2, 2, 10, 0.8},
        {11.0, 1, -2, 2, 10, 0.8},
        {11.0, 1, 2, nan, 10, 0.8},
        {1e300, 1, 2, 2, 10, 0.8},
    };
    for (const auto& config : bad) {
        try {
            config.validatedSamples();
            ADD_FAILURE() << "accepted chunk " << config.chunkSeconds;
        } catch (const StreamingAsrError& error) {
            EXPECT_EQ(error.errorCase(), StreamingAsrError::Case::invalidConfiguration);
            EXPECT_EQ(error.description().rfind("Invalid configuration: ", 0), 0u);
        }
    }
}

TEST(StreamingAsrError, Descriptions) {
    const auto underlying = std::make_exception_ptr(std::runtime_error("boom"));
    const std::pair<StreamingAsrError, std::string> cases[] = {
        {StreamingAsrError::streamAlreadyExists(AudioSource::system), "A stream already exists for source: system"},
        {StreamingAsrError::streamAlreadyExists(AudioSource::microphone), "A stream already exists for source: microphone"},
        {StreamingAsrError::audioBufferProcessingFailed(underlying), "Audio buffer processing failed: boom"},
        {StreamingAsrError::audioConversionFailed(underlying), "Audio conversion failed: boom"},
        {StreamingAsrError::modelProcessingFailed(underlying), "Model processing failed: boom"},
        {StreamingAsrError::invalidConfiguration("bad"), "Invalid configuration: bad"},
        {StreamingAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
        {StreamingAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

TEST(StreamingTranscriptionUpdate, TokensComeFromTheTimingsOnly) {
    StreamingTranscriptionUpdate update{"hello", true, 0.9f, {}, {1, 2}, {}};
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {{" hel", 1, 0, 0.08, 0.9f}, {"lo", 2, 0.08, 0.16, 0.9f}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{" hel", "lo"}));
}

namespace {

std::filesystem::path writeVocabulary(const std::string& json) {
    auto path = std::filesystem::temp_directory_path() / ("streaming-vocab-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << json;
    return path;
}

}  // namespace

TEST(Tokenizer, DecodesKnownIdsAndTrimsWordMarks) {
    const auto path = writeVocabulary(
        R"({"1": "\u2581hel", "2": "lo", "3": "\u2581world", "+4": "\u2581", "-5": "x", "abc": "never", "99999999999999999999": "big"})");
    const Tokenizer tokenizer(path);
    const std::pair<std::vector<int>, std::string> cases[] = {
        {{1, 2, 3}, "hello world"},
        {{1, 999, 2}, "hello"},
        {{}, ""},
        {{1, 2, 4}, "hello"},        // a final lone word mark leaves no space
        {{-5, 2}, "xlo"},
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(tokenizer.decode(ids), text);
    EXPECT_EQ(tokenizer.vocab().count("abc"), 1u);
    EXPECT_EQ(tokenizer.idToToken().size(), 5u);   // "abc" and the overflowing key never decode
    std::filesystem::remove(path);
}

TEST(Tokenizer, UnreadableOrMalformedVocabulariesThrow) {
    EXPECT_ANY_THROW(Tokenizer("/nonexistent/vocab.json"));
    for (const char* json : {"{not json", "[\"a\", \"b\"]", R"({"1": 5})"}) {
        const auto path = writeVocabulary(json);
        EXPECT_ANY_THROW(Tokenizer{path}) << json;
        std::filesystem::remove(path);
    }
}

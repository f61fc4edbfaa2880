// The RNNT decoder and the end-of-utterance recogniser over scripted networks: an encoder whose
// frames carry the joint's decisions, a prediction network that echoes the last token, and a
// joint that answers the frame's decision unless it is the last token again.

#include "StreamingTestSupport.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/Audio/AudioConverterError.hpp"
#include "Sonaric/Streaming/RnntDecoder.hpp"
#include "Sonaric/Streaming/StreamingEouAsrManager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

using namespace sonaric;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr int B = RnntDecoder::blankId;
constexpr int E = RnntDecoder::eouId;

std::shared_ptr<MLMultiArray> frames(const std::vector<int>& decisions) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, static_cast<std::int64_t>(decisions.size())},
                                                MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < decisions.size(); ++i) array->setValue(static_cast<std::int64_t>(i), decisions[i]);
    return array;
}

coreml::MLModelDescription described(std::vector<std::string> inputs, std::vector<std::string> outputs) {
    coreml::MLModelDescription description;
    for (auto& name : inputs) description.inputDescriptionsByName[name].name = name;
    for (auto& name : outputs) description.outputDescriptionsByName[name].name = name;
    return description;
}

/// "decoder" [1, 1, 1] = the last token; h_out = h_in + 1 everywhere; c_out = c_in.
class EchoPredictionNetwork final : public PredictionModel {
public:
    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input, const coreml::MLPredictionOptions&) override {
        const int token = static_cast<int>((*input.featureValue("targets")->multiArrayValue())[0]);
        tokens.push_back(token);
        auto h = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 640}, MLMultiArrayDataType::float32);
        auto c = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 640}, MLMultiArrayDataType::float32);
        h->fill((*input.featureValue("h_in")->multiArrayValue())[0] + 1);
        c->fill((*input.featureValue("c_in")->multiArrayValue())[0]);
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(
            std::map<std::string, std::shared_ptr<MLMultiArray>>{{"decoder", frames({token})}, {"h_out", h}, {"c_out", c}});
    }
    std::vector<int> tokens;

private:
    coreml::MLModelDescription description_ = described({"targets", "target_length", "h_in", "c_in"}, {"decoder", "h_out", "c_out"});
};

/// The frame's decision, blank when it is the last token again; a negative decision -k is
/// token k every time (to see the per-frame limit).
class DecidingJoint final : public PredictionModel {
public:
    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input, const coreml::MLPredictionOptions&) override {
        ++calls;
        const int decision = static_cast<int>((*input.featureValue("encoder_step")->multiArrayValue())[0]);
        const int last = static_cast<int>((*input.featureValue("decoder_step")->multiArrayValue())[0]);
        int token = decision < 0 ? -decision : (decision == last ? B : decision);
        auto out = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
        out->fill(token);
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"token_id", out}});
    }
    int calls = 0;

private:
    coreml::MLModelDescription description_ = described({"encoder_step", "decoder_step"}, {"token_id"});
};

/// Answers chunk n with script(n) as its frames; feeds back its caches with the length + 1.
class ScriptedEncoder final : public PredictionModel {
public:
    explicit ScriptedEncoder(std::function<std::vector<int>(int)> script) : script(std::move(script)) {}
    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions& options) override {
        const int chunk = calls++;
        const auto signal = input.featureValue("audio_signal")->multiArrayValue();
        signalFrames.push_back(signal->shape()[2]);
        cacheLengths.push_back(static_cast<int>((*input.featureValue("cache_last_channel_len")->multiArrayValue())[0]));
        if (failOnCall == chunk) throw std::runtime_error("encoder failed");
        // Written into the caller's backing when it gives one, as the Core ML runtime does.
        const auto backing = options.outputBackings.find("new_cache_last_channel_len");
        auto length = backing != options.outputBackings.end()
                          ? backing->second
                          : std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
        length->fill(cacheLengths.back() + 1);
        std::map<std::string, std::shared_ptr<MLMultiArray>> out{{"new_cache_last_channel_len", length}};
        if (!omitEncoded) out["encoded_output"] = frames(script(chunk));
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(out);
    }
    std::function<std::vector<int>(int)> script;
    int calls = 0;
    int failOnCall = -1;
    bool omitEncoded = false;
    std::vector<std::int64_t> signalFrames;
    std::vector<int> cacheLengths;

private:
    coreml::MLModelDescription description_ = [] {
        auto d = described({"audio_signal", "audio_length", "pre_cache", "cache_last_channel", "cache_last_time", "cache_last_channel_len"},
                           {"encoded_output", "new_cache_last_channel_len"});
        d.outputDescriptionsByName["new_cache_last_channel_len"].multiArrayConstraint =
            coreml::MLMultiArrayConstraint{{1}, MLMultiArrayDataType::int32, {}};
        return d;
    }();
};

std::shared_ptr<Tokenizer> smallTokenizer() {
    auto path = std::filesystem::temp_directory_path() / ("eou-vocab-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << R"({"5": "\u2581five", "6": "\u2581six", "7": "\u2581seven"})";
    auto tokenizer = std::make_shared<Tokenizer>(path);
    std::filesystem::remove(path);
    return tokenizer;
}

struct ScriptedManager {
    std::shared_ptr<ScriptedEncoder> encoder;
    std::shared_ptr<EchoPredictionNetwork> decoder = std::make_shared<EchoPredictionNetwork>();
    std::shared_ptr<DecidingJoint> joint = std::make_shared<DecidingJoint>();
    StreamingEouAsrManager manager;
    ScriptedManager(std::function<std::vector<int>(int)> script, StreamingChunkSize size = StreamingChunkSize::ms160)
        : encoder(std::make_shared<ScriptedEncoder>(std::move(script))), manager({}, size) {
        manager.installModels(encoder, decoder, joint, smallTokenizer());
    }
};

}  // namespace

TEST(RnntDecoder, GreedyDecodingPerFrame) {
    struct Case {
        const char* name;
        std::vector<int> frames;
        int valid;
        bool all;
        std::vector<int> tokens;
        bool eou;
    };
    const Case cases[] = {
        {"blank frames emit nothing", {B, B, B}, 3, false, {}, false},
        {"one token per frame, no repeat", {5, 5, 6}, 3, false, {5, 6}, false},
        {"at most two symbols per frame", {-7, B}, 2, false, {7, 7}, false},
        {"end of utterance stops the chunk", {5, E, 6}, 3, false, {5}, true},
        {"only the valid frames", {5, B, 6, 7, 5}, 4, false, {5, 6, 7}, false},
        {"all frames when asked", {5, B, 6, 7, 5}, 4, true, {5, 6, 7, 5}, false},
    };
    for (const auto& c : cases) {
        auto decoder = std::make_shared<EchoPredictionNetwork>();
        RnntDecoder rnnt(decoder, std::make_shared<DecidingJoint>());
        const auto result = rnnt.decode(*frames(c.frames), 0, c.valid, c.all);
        EXPECT_EQ(result.tokenIds, c.tokens) << c.name;
        EXPECT_EQ(result.eouDetected, c.eou) << c.name;
    }
}

TEST(RnntDecoder, StateChangesOnlyWithEmittedTokensAndResets) {
    auto decoder = std::make_shared<EchoPredictionNetwork>();
    RnntDecoder rnnt(decoder, std::make_shared<DecidingJoint>());
    rnnt.decode(*frames({5, B}), 0, 2, false);
    EXPECT_EQ(rnnt.lastToken(), 5);
    EXPECT_EQ(rnnt.hState()[0], 1.0);   // one emission took one prediction's state
    rnnt.decode(*frames({B, E}), 0, 2, false);
    EXPECT_EQ(rnnt.lastToken(), 5);     // blank and end of utterance leave the state
    EXPECT_EQ(rnnt.hState()[0], 1.0);
    const auto carried = rnnt.decode(*frames({5, 6}), 0, 2, false);
    EXPECT_EQ(carried.tokenIds, std::vector<int>{6});   // the last token carries across calls
    rnnt.reset();
    EXPECT_EQ(rnnt.lastToken(), B);
    EXPECT_EQ(rnnt.hState()[0], 0.0);
    decoder->tokens.clear();
    rnnt.decode(*frames({B}), 0, 1, false);
    EXPECT_EQ(decoder->tokens, std::vector<int>{B});
    EXPECT_TRUE(rnnt.decode(*frames({5}), 3, 1, false).tokenIds.empty());   // start past the end
}

TEST(RnntDecoder, ThePredictionNetworkRunsOncePerEmittedToken) {
    // Its output depends only on the last token and the state: blank frames reuse it, within a
    // call and across calls, and an emission or a reset renews it.
    auto decoder = std::make_shared<EchoPredictionNetwork>();
    auto joint = std::make_shared<DecidingJoint>();
    RnntDecoder rnnt(decoder, joint);
    EXPECT_EQ(rnnt.decode(*frames({B, B, B, 5, B}), 0, 5, false).tokenIds, std::vector<int>{5});
    EXPECT_EQ(decoder->tokens, (std::vector<int>{B, 5}));
    EXPECT_EQ(joint->calls, 6);   // every frame, and the second symbol after the emission
    EXPECT_EQ(rnnt.decode(*frames({B, 6}), 0, 2, false).tokenIds, std::vector<int>{6});
    EXPECT_EQ(decoder->tokens, (std::vector<int>{B, 5, 6}));
    rnnt.reset();
    rnnt.decode(*frames({B}), 0, 1, false);
    EXPECT_EQ(decoder->tokens, (std::vector<int>{B, 5, 6, B}));
}

TEST(StreamingEouAsrManager, ChunkingFollowsTheChunkGeometry) {
    ScriptedManager m([](int) { return std::vector<int>{B, B, B, B}; });
    EXPECT_EQ(m.manager.process(std::vector<float>(2559, 0.01f)), "");
    EXPECT_EQ(m.encoder->calls, 0);
    m.manager.process(std::vector<float>(1, 0.01f));
    EXPECT_EQ(m.encoder->calls, 1);
    EXPECT_EQ(m.manager.bufferedSamples(), 1280u);
    EXPECT_EQ(m.encoder->signalFrames.front(), 17);

    ScriptedManager big([](int) { return std::vector<int>{B, B, B, B}; });
    big.manager.process(std::vector<float>(10000, 0.01f));
    EXPECT_EQ(big.encoder->calls, 6);
    EXPECT_EQ(big.manager.bufferedSamples(), 2320u);
    // The caches each chunk returned go into the next one.
    EXPECT_EQ(big.encoder->cacheLengths, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(StreamingEouAsrManager, FinishRecognisesEverythingBuffered) {
    ScriptedManager empty([](int) { return std::vector<int>{5, B, B, B}; });
    empty.manager.process(std::vector<float>(2560, 0.01f));
    EXPECT_EQ(empty.manager.finish(), "five");   // 1280 left: one padded chunk
    EXPECT_EQ(empty.encoder->calls, 2);
    EXPECT_TRUE(empty.manager.accumulatedTokenIds().empty());
    EXPECT_EQ(empty.manager.finish(), "");       // nothing buffered: no encoder step
    EXPECT_EQ(empty.encoder->calls, 2);

    // 3000 samples injected without recognition: two chunks cover all of them, none dropped.
    ScriptedManager injected([](int n) { return n == 1 ? std::vector<int>{6, B, B, B} : std::vector<int>{B, B, B, B}; });
    injected.manager.injectSilence(3000.0 / 16000.0);
    EXPECT_EQ(injected.manager.bufferedSamples(), 3000u);
    EXPECT_EQ(injected.manager.finish(), "six");
    EXPECT_EQ(injected.encoder->calls, 2);
}

TEST(StreamingEouAsrManager, AppendedAudioAndSilenceWaitForTheNextProcessCall) {
    ScriptedManager m([](int) { return std::vector<int>{B, B, B, B}; });
    m.manager.appendAudio(sonaric::testing::floatBuffer(std::vector<float>(4000, 0.01f), 8000));   // 8000 at 16 kHz
    EXPECT_EQ(m.encoder->calls, 0);
    m.manager.reset();
    m.manager.injectSilence(0.5);
    EXPECT_EQ(m.manager.bufferedSamples(), 8000u);
    EXPECT_EQ(m.encoder->calls, 0);
    m.manager.process(std::vector<float>{});
    EXPECT_EQ(m.encoder->calls, 5);
    for (double bad : {-1.0, std::nan(""), double(INFINITY)}) EXPECT_THROW(m.manager.injectSilence(bad), std::invalid_argument);
}

TEST(StreamingEouAsrManager, EndOfUtteranceDebounce) {
    // Each chunk's decision: T token 5 (then nothing), e end of utterance without tokens,
    // t end of utterance after a token in the same chunk, . blank.
    struct Case {
        const char* name;
        std::string chunks;
        StreamingChunkSize size;
        int firesAt;   // chunk index of the callback, -1 never
    };
    const std::string sixteen(16, 'e');
    const Case cases[] = {
        {"17th end-of-utterance chunk at 160 ms", "T" + sixteen + "eeee", StreamingChunkSize::ms160, 17},
        {"one short of the debounce", "T" + std::string(16, 'e'), StreamingChunkSize::ms160, -1},
        {"a chunk with tokens restarts it", "T" + std::string(10, 'e') + "t" + sixteen + "e", StreamingChunkSize::ms160, 28},
        {"a chunk without end of utterance restarts it", "T" + std::string(10, 'e') + "." + sixteen + "e", StreamingChunkSize::ms160, 28},
        {"5th chunk at 320 ms", "Teeeeee", StreamingChunkSize::ms320, 5},
    };
    for (const auto& c : cases) {
        const std::string script = c.chunks;
        ScriptedManager m(
            [&script](int n) {
                const char kind = n < static_cast<int>(script.size()) ? script[n] : '.';
                switch (kind) {
                    case 'T': return std::vector<int>{5, B, B, B, B, B, B, B};
                    case 'e': return std::vector<int>{E, B, B, B, B, B, B, B};
                    case 't': return std::vector<int>{6, E, B, B, B, B, B, B};
                    default: return std::vector<int>{B, B, B, B, B, B, B, B};
                }
            },
            c.size);
        std::vector<int> fired;
        std::vector<std::string> texts;
        m.manager.setEouCallback([&](const std::string& text) {
            fired.push_back(m.manager.processedChunks() - 1);   // a callback may call the manager
            texts.push_back(text);
        });
        const auto& g = geometry(c.size);
        m.manager.process(std::vector<float>(g.chunkSamples - g.shiftSamples, 0.01f));
        for (std::size_t i = 0; i < c.chunks.size(); ++i) m.manager.process(std::vector<float>(g.shiftSamples, 0.01f));
        if (c.firesAt < 0) {
            EXPECT_TRUE(fired.empty()) << c.name;
            EXPECT_FALSE(m.manager.eouDetected()) << c.name;
        } else {
            EXPECT_EQ(fired, std::vector<int>{c.firesAt}) << c.name;
            EXPECT_TRUE(m.manager.eouDetected()) << c.name;
        }
    }
}

TEST(StreamingEouAsrManager, CallbackFiresOnceUntilReset) {
    ScriptedManager m([](int n) { return n % 30 == 0 ? std::vector<int>{n == 0 ? 5 : 6, B, B, B} : std::vector<int>{E, B, B, B}; });
    int eou = 0;
    std::vector<std::string> partials;
    m.manager.setEouCallback([&](const std::string&) { ++eou; });
    m.manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    m.manager.process(std::vector<float>(1280 + 1280 * 29, 0.01f));
    EXPECT_EQ(eou, 1);
    m.manager.process(std::vector<float>(1280 * 30, 0.01f));   // a new token and silence again
    EXPECT_EQ(eou, 1);
    EXPECT_EQ(partials, (std::vector<std::string>{"five", "five six"}));
    m.manager.reset();
    EXPECT_FALSE(m.manager.eouDetected());
    EXPECT_EQ(m.manager.processedChunks(), 0);
    EXPECT_EQ(m.manager.bufferedSamples(), 0u);
    m.encoder->calls = 1;   // the script restarts after a token chunk
    m.manager.process(std::vector<float>(1280 + 1280 * 29, 0.01f));
    EXPECT_EQ(eou, 2);
}

TEST(StreamingEouAsrManager, FailedChunksStayBufferedAndKeepTheirCaches) {
    ScriptedManager m([](int) { return std::vector<int>{5, B, B, B}; });
    m.encoder->failOnCall = 1;
    EXPECT_THROW(m.manager.process(std::vector<float>(3840, 0.01f)), std::runtime_error);
    EXPECT_EQ(m.manager.bufferedSamples(), 2560u);
    m.manager.process(std::vector<float>{});
    EXPECT_EQ(m.encoder->cacheLengths, (std::vector<int>{0, 1, 1}));

    ScriptedManager missing([](int) { return std::vector<int>{5, B, B, B}; });
    missing.encoder->omitEncoded = true;
    try {
        missing.manager.process(std::vector<float>(2560, 0.01f));
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: Missing encoder output");
    }
    missing.encoder->omitEncoded = false;
    missing.manager.process(std::vector<float>{});
    EXPECT_EQ(missing.encoder->cacheLengths, (std::vector<int>{0, 0}));   // the failed chunk's caches were not kept
}

TEST(StreamingEouAsrManager, BadInputIsRejectedWithoutChangingTheStream) {
    StreamingEouAsrManager unloaded;
    EXPECT_THROW(unloaded.process(std::vector<float>(2560, 0.0f)), ASRError);
    EXPECT_EQ(unloaded.bufferedSamples(), 2560u);

    ScriptedManager m([](int) { return std::vector<int>{5, B, B, B}; });
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> samples(3000, 0.01f);
        samples[1234] = bad;
        try {
            m.manager.process(sonaric::testing::floatBuffer(samples));
            ADD_FAILURE();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData);
        }
    }
    try {
        m.manager.process(sonaric::testing::unconvertibleBuffer());
        ADD_FAILURE();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.errorCase(), AudioConverterError::Case::failedToCreateBuffer);
    }
    EXPECT_EQ(m.manager.bufferedSamples(), 0u);
    EXPECT_EQ(m.manager.process(sonaric::testing::floatBuffer({})), "");
    m.manager.process(sonaric::testing::floatBuffer(std::vector<float>(5400, 0.01f), 32000));   // about 2700 at 16 kHz
    EXPECT_EQ(m.encoder->calls, 1);
}

TEST(StreamingEouAsrManager, DebugFeaturesDump) {
    const auto path = std::filesystem::temp_directory_path() / ("eou-features-" + std::to_string(::getpid()) + ".json");
    StreamingEouAsrManager quiet;
    quiet.saveDebugFeatures(path);
    auto json = nlohmann::json::parse(std::ifstream(path));
    EXPECT_EQ(json["count"], 0);
    EXPECT_TRUE(json["mel_features"].empty());

    StreamingEouAsrManager debug({}, StreamingChunkSize::ms160, 1280, true);
    auto encoder = std::make_shared<ScriptedEncoder>([](int) { return std::vector<int>{B}; });
    debug.installModels(encoder, std::make_shared<EchoPredictionNetwork>(), std::make_shared<DecidingJoint>(), smallTokenizer());
    debug.process(std::vector<float>(2560, 0.01f));
    debug.saveDebugFeatures(path);
    json = nlohmann::json::parse(std::ifstream(path));
    EXPECT_EQ(json["count"], 128 * 17);
    EXPECT_EQ(json["mel_features"].size(), 128u * 17);
    std::filesystem::remove(path);
    EXPECT_THROW(debug.saveDebugFeatures("/nonexistent/dir/features.json"), std::runtime_error);
}

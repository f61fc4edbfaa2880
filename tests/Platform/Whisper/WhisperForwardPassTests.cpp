// The forward pass and greedy decoding against the independent float64 reference that the
// fixture generator computed for the same weights and audio.

#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Whisper/MelSpectrogram.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Platform/Whisper/Transcriber.hpp"
#include "Platform/Whisper/whisper.h"
#include "WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace whisper {
namespace {

using test::expected;
using test::fixtureDir;

class WhisperForwardPass : public ::testing::TestWithParam<int> {
protected:
    const nlohmann::json& reference() const { return expected()["models"][static_cast<std::size_t>(GetParam())]; }
    std::filesystem::path modelPath() const { return fixtureDir() / reference()["file"].get<std::string>(); }
    std::vector<float> audio() const { return test::readWav16(fixtureDir() / expected()["audio"].get<std::string>()); }
    // The short recording repeated to the long one's length.
    std::vector<float> longAudio() const {
        const auto one = audio();
        std::vector<float> samples(expected()["long_samples"].get<std::size_t>());
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = one[i % one.size()];
        return samples;
    }

    // Encodes the first window and hands it to the decoder.
    void encode(Model& model, Transcriber& transcriber) {
        transcriber.prepare(3);
        compute::ThreadPool pool(2);
        const auto samples = audio();
        const auto mel = MelSpectrogram::compute(samples.data(), samples.size(), model.melFilters(),
                                                 model.hparams().nMels, pool);
        const auto window = mel.window(0);
        transcriber.encoder().run(window.data());
        transcriber.decoder().setEncoderOutput(transcriber.encoder().output());
    }

    static void expectLogits(const std::vector<float>& logits, const nlohmann::json& slice, const std::string& what) {
        const auto& ids = slice["ids"];
        const auto& values = slice["values"];
        double worst = 0.0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const float ours = logits[ids[i].get<std::size_t>()];
            const double want = values[i].get<double>();
            worst = std::max(worst, std::fabs(ours - want) / (1.0 + std::fabs(want)));
        }
        // int8 products (7-bit activations, 8-bit weights) move the logits through the encoder's
        // output and the cross-attention's keys and values.
        EXPECT_LT(worst, compute::int8Products() ? 1e-2 : 2e-3) << what;
    }
};

TEST_P(WhisperForwardPass, EncoderOutputMatchesTheReference) {
    auto model = Model::load(modelPath());
    Transcriber transcriber(*model);
    encode(*model, transcriber);

    const auto want = test::readFloats(fixtureDir() / reference()["encoder"].get<std::string>());
    const auto& got = transcriber.encoder().output();
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(got[i] - want[i])));
    }
    // BF16 products keep 8 significant bits of each operand (fp32 sums): the layer-normed output
    // (values of order one) then agrees to about 1e-2 instead of 1e-4; int8 products (a 127th of
    // each row's or column's range per step) to about 5e-2, the bound the precision rule states.
    EXPECT_LT(worst, compute::int8Products() ? 6e-2 : compute::reducedPrecisionProducts() ? 3e-2 : 2e-3);
    RecordProperty("worstEncoderError", std::to_string(worst));
}

TEST_P(WhisperForwardPass, EncoderOutputDoesNotDependOnTheThreadCount) {
    // Every product, norm and attention row is computed the same way whatever the split of the
    // work: 1, 2 and 8 threads give the same output to the bit.
    auto model = Model::load(modelPath());
    Transcriber transcriber(*model);
    compute::ThreadPool pool(2);
    const auto samples = audio();
    const auto mel = MelSpectrogram::compute(samples.data(), samples.size(), model->melFilters(), model->hparams().nMels, pool);
    const auto window = mel.window(0);
    std::vector<float> alone;
    for (int threads : {1, 2, 8}) {
        transcriber.prepare(threads);
        transcriber.encoder().run(window.data());
        const auto& got = transcriber.encoder().output();
        if (threads == 1) {
            alone = got;
            continue;
        }
        ASSERT_EQ(got.size(), alone.size());
        std::size_t differing = 0, first = got.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] != alone[i]) {
                ++differing;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(differing, 0u) << threads << " threads; first at " << first << ": " << got[std::min(first, got.size() - 1)]
                                 << " against " << alone[std::min(first, alone.size() - 1)];
    }
}

TEST_P(WhisperForwardPass, DecoderLogitsMatchTheReferenceWithTheCache) {
    auto model = Model::load(modelPath());
    Transcriber transcriber(*model);
    encode(*model, transcriber);
    const Vocabulary& vocabulary = model->vocabulary();
    Decoder& decoder = transcriber.decoder();

    std::vector<float> logits;
    KeyValueCache cache = decoder.emptyCache();
    const int sot = vocabulary.sot();
    ASSERT_TRUE(decoder.forward(&sot, 1, cache, {0}, logits));
    expectLogits(logits, reference()["sot_logits"], "start of transcript");

    for (const std::string run : {"auto", "fr"}) {
        const auto& r = reference()["runs"][run];
        const auto language = vocabulary.languageIndex(r["language"].get<std::string>());
        ASSERT_TRUE(language);
        const std::vector<int> prompt{sot, vocabulary.languageToken(*language), vocabulary.transcribe()};
        cache = decoder.emptyCache();
        // The prompt in one batch, then one token at a time through the cache.
        ASSERT_TRUE(decoder.forward(prompt.data(), 3, cache, {2}, logits));
        expectLogits(logits, r["logits"]["0"], run + " step 0");
        const auto sampled = r["sampled"].get<std::vector<int>>();
        for (int step = 1; step <= 3; ++step) {
            ASSERT_TRUE(decoder.forward(&sampled[static_cast<std::size_t>(step - 1)], 1, cache, {0}, logits));
        }
        expectLogits(logits, r["logits"]["3"], run + " step 3");
    }
}

TEST_P(WhisperForwardPass, GreedyTranscriptionMatchesTheReferenceDecoding) {
    auto model = Model::load(modelPath());
    Transcriber transcriber(*model);
    const auto samples = audio();
    for (const std::string run : {"auto", "fr"}) {
        const auto& r = reference()["runs"][run];
        TranscriptionOptions options;
        options.threads = 2;
        if (run != "auto") {
            options.language = model->vocabulary().languageIndex(run);
        }
        transcriber.run(samples.data(), samples.size(), options);

        EXPECT_STREQ(whisper_lang_str(transcriber.languageId()), r["language"].get<std::string>().c_str()) << run;
        const auto& want = r["segments"];
        ASSERT_EQ(transcriber.segments().size(), want.size()) << run;
        std::vector<int> tokens;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const Segment& segment = transcriber.segments()[i];
            EXPECT_EQ(segment.t0, want[i][0].get<long>()) << run << " segment " << i;
            EXPECT_EQ(segment.t1, want[i][1].get<long>()) << run << " segment " << i;
            EXPECT_EQ(segment.text, want[i][2].get<std::string>()) << run << " segment " << i;
            tokens.insert(tokens.end(), segment.tokens.begin(), segment.tokens.end());
        }
        std::vector<int> wantText;
        for (int token : r["kept"].get<std::vector<int>>()) {
            if (token < model->vocabulary().eot()) {
                wantText.push_back(token);
            }
        }
        EXPECT_EQ(tokens, wantText) << run;
        // Language detection reuses the first window's encoder output.
        EXPECT_EQ(transcriber.timings().encoderRuns, 1) << run;
    }
}

TEST_P(WhisperForwardPass, LongRecordingFollowsTheReferenceDecodingLoop) {
    // 64 s in three windows, with timestamps and without: the second window gets the first one's
    // kept tokens as context (the decoder, driven by position, then says something else), and the
    // third, with less than 5 s left, gets none. The prompts, tokens and segments are the ones the
    // generator's independent loop produced.
    auto model = Model::load(modelPath());
    Transcriber transcriber(*model);
    const auto samples = longAudio();
    for (const std::string run : {"long", "long_no_timestamps"}) {
        const auto& r = reference()["runs"][run];
        TranscriptionOptions options;
        options.threads = 2;
        options.language = model->vocabulary().languageIndex(r["language"].get<std::string>());
        options.noTimestamps = r["no_timestamps"].get<bool>();
        transcriber.run(samples.data(), samples.size(), options);

        const auto& windows = r["windows"];
        ASSERT_EQ(transcriber.windowPrompts().size(), windows.size()) << run;
        std::vector<int> ourTokens;
        std::vector<int> wantTokens;
        for (std::size_t w = 0; w < windows.size(); ++w) {
            EXPECT_EQ(transcriber.windowPrompts()[w], windows[w]["prompt"].get<std::vector<int>>()) << run << " " << w;
            for (int token : windows[w]["kept"].get<std::vector<int>>()) {
                if (token < model->vocabulary().eot()) {
                    wantTokens.push_back(token);
                }
            }
        }
        const auto& want = r["segments"];
        ASSERT_EQ(transcriber.segments().size(), want.size()) << run;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const Segment& segment = transcriber.segments()[i];
            EXPECT_EQ(segment.t0, want[i][0].get<long>()) << run << " segment " << i;
            EXPECT_EQ(segment.t1, want[i][1].get<long>()) << run << " segment " << i;
            EXPECT_EQ(segment.text, want[i][2].get<std::string>()) << run << " segment " << i;
            ourTokens.insert(ourTokens.end(), segment.tokens.begin(), segment.tokens.end());
        }
        EXPECT_EQ(ourTokens, wantTokens) << run;
        EXPECT_EQ(transcriber.timings().encoderRuns, static_cast<int>(windows.size())) << run;
    }
}

TEST_P(WhisperForwardPass, LanguageDetectionReadsTheWholeLanguageTable) {
    auto model = Model::load(modelPath());
    Transcriber transcriber(*model);
    const auto samples = audio();
    TranscriptionOptions options;
    options.threads = 2;
    options.detectLanguageOnly = true;
    transcriber.run(samples.data(), samples.size(), options);
    const auto want = reference()["language_probabilities"].get<std::vector<double>>();
    const auto& got = transcriber.languageProbabilities();
    ASSERT_EQ(got.size(), want.size());  // every entry, also past a 99-language file's last language
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-4 + 2e-3 * want[i]) << Vocabulary::languageCodes()[i];
    }
    EXPECT_EQ(whisper_lang_str(transcriber.languageId()), reference()["detected_language"].get<std::string>());
}

TEST_P(WhisperForwardPass, EarlierCallsTextIsContextOnlyWhenAskedFor) {
    // After the long recording the kept context is the last window's tokens. A call that keeps
    // context starts from it (and the position-driven decoder says the second text); a call
    // without context does not.
    auto model = Model::load(modelPath());
    Transcriber transcriber(*model);
    const auto longSamples = longAudio();
    const auto samples = audio();
    const auto& r = reference()["runs"];
    TranscriptionOptions options;
    options.threads = 2;
    options.language = model->vocabulary().languageIndex(r["auto"]["language"].get<std::string>());
    auto text = [&] {
        std::string all;
        for (const Segment& segment : transcriber.segments()) all += segment.text;
        return all;
    };

    transcriber.run(longSamples.data(), longSamples.size(), options);
    options.noContext = false;
    transcriber.run(samples.data(), samples.size(), options);
    ASSERT_EQ(transcriber.windowPrompts().size(), 1u);
    EXPECT_EQ(transcriber.windowPrompts()[0], r["long"]["windows"][1]["prompt"].get<std::vector<int>>());
    EXPECT_EQ(text(), r["long"]["segments"][2][2].get<std::string>());

    transcriber.run(longSamples.data(), longSamples.size(), options);
    options.noContext = true;
    transcriber.run(samples.data(), samples.size(), options);
    EXPECT_EQ(transcriber.windowPrompts()[0].size(), 3u);
    EXPECT_EQ(text(), r["auto"]["text"].get<std::string>());
}

TEST_P(WhisperForwardPass, FallbackSamplingStreamsAreSeededOncePerCall) {
    // A prompt whose context puts the decoder past its driven positions makes greedy decoding
    // fail, so the fallback temperatures sample. The streams are seeded per call, not per window
    // or temperature: two calls from the same state give the same text, and the streams have run.
    auto model = Model::load(modelPath());
    const auto samples = audio();
    auto decodeTwiceWithContext = [&](Transcriber& transcriber) {
        TranscriptionOptions options;
        options.threads = 2;
        options.language = model->vocabulary().languageIndex("de");
        transcriber.run(samples.data(), samples.size(), options);  // context: the first text
        options.noContext = false;
        transcriber.run(samples.data(), samples.size(), options);  // the second text, longer context
        transcriber.run(samples.data(), samples.size(), options);  // past the driven positions
        std::string all;
        for (const Segment& segment : transcriber.segments()) all += segment.text;
        return all;
    };
    Transcriber first(*model);
    Transcriber second(*model);
    EXPECT_EQ(decodeTwiceWithContext(first), decodeTwiceWithContext(second));
    ASSERT_EQ(first.randomStreams().size(), 5u);
    EXPECT_NE(first.randomStreams()[0], std::mt19937(0));  // sampling happened and ran the stream on
    EXPECT_EQ(first.randomStreams(), second.randomStreams());
}

TEST_P(WhisperForwardPass, BatchedDecodingsGiveEachRowItsOwnRun) {
    // The fallback's decoders run as one batch. Rows that differ (greedy, and sampling at
    // different temperatures from different seeds; a prompt that puts the decoder past its
    // driven positions, so that the samples differ and end at different steps) each give the
    // tokens and log-probabilities of the same decoding run alone.
    auto model = Model::load(modelPath());
    Transcriber transcriber(*model);
    encode(*model, transcriber);
    const Vocabulary& vocabulary = model->vocabulary();
    Decoder& decoder = transcriber.decoder();
    std::vector<int> prompt{vocabulary.startOfPrevious()};
    for (int i = 0; i < 20; ++i) prompt.push_back(1000 + 7 * i);
    for (int token : {vocabulary.sot(), vocabulary.languageToken(0), vocabulary.transcribe()}) prompt.push_back(token);
    KeyValueCache cache = decoder.emptyCache();
    std::vector<float> logits;
    ASSERT_TRUE(decoder.forward(prompt.data(), static_cast<int>(prompt.size()), cache,
                                {static_cast<int>(prompt.size()) - 1}, logits));
    TranscriptionOptions options;

    const std::vector<std::pair<float, unsigned>> rows{{0.4f, 3}, {0.0f, 0}, {1.0f, 11}, {0.4f, 4}, {0.8f, 3}};
    std::vector<std::mt19937> streams;
    for (const auto& row : rows) streams.emplace_back(row.second);
    std::vector<Transcriber::Sampler> samplers;
    for (std::size_t r = 0; r < rows.size(); ++r) samplers.push_back({rows[r].first, &streams[r]});
    const auto batched = transcriber.decodeBatch(cache, logits, samplers, 0, 300, options);
    ASSERT_EQ(batched.size(), rows.size());
    std::set<std::size_t> lengths;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::mt19937 stream(rows[r].second);
        const auto alone = transcriber.decodeBatch(cache, logits, {{rows[r].first, &stream}}, 0, 300, options);
        EXPECT_EQ(batched[r].tokens, alone[0].tokens) << "row " << r;
        EXPECT_EQ(batched[r].logprobs, alone[0].logprobs) << "row " << r;
        EXPECT_EQ(batched[r].failed, alone[0].failed) << "row " << r;
        EXPECT_EQ(streams[r], stream) << "row " << r;
        lengths.insert(batched[r].tokens.size());
    }
    if (GetParam() == 0) {
        EXPECT_GT(lengths.size(), 1u);  // the rows left the batch at different steps
    }
    EXPECT_NE(batched[0].tokens, batched[3].tokens);

    // One step of several caches gives each row the logits of a step alone, to the bit.
    std::vector<KeyValueCache> caches(3, cache);
    const std::vector<int> next{1001, 1002, 1003};
    ASSERT_TRUE(decoder.forward(&next[0], 1, caches[2], {0}, logits));  // a row one position further on
    std::vector<float> together;
    ASSERT_TRUE(decoder.step(next.data(), {&caches[0], &caches[1], &caches[2]}, together));
    for (std::size_t r = 0; r < 3; ++r) {
        KeyValueCache one = cache;
        if (r == 2) {
            ASSERT_TRUE(decoder.forward(&next[0], 1, one, {0}, logits));
        }
        ASSERT_TRUE(decoder.forward(&next[r], 1, one, {0}, logits));
        const auto n = static_cast<std::ptrdiff_t>(logits.size());
        EXPECT_TRUE(std::equal(logits.begin(), logits.end(), together.begin() + n * static_cast<std::ptrdiff_t>(r)))
            << "row " << r;
        EXPECT_EQ(caches[r].length, one.length);
    }
    EXPECT_FALSE(decoder.step(next.data(), {&caches[0], &caches[0]}, together));  // one cache twice
}

TEST_P(WhisperForwardPass, CInterfaceDetectsOrTakesTheLanguage) {
    whisper_context* ctx = whisper_init_from_file_with_params(modelPath().c_str(), whisper_context_default_params());
    ASSERT_NE(ctx, nullptr);
    const auto samples = audio();
    struct Case {
        const char* language;
        std::string run;
        int expectedResult;
    };
    const Case cases[] = {{nullptr, "auto", 0}, {"auto", "auto", 0}, {"", "auto", 0}, {"fr", "fr", 0},
                          {"xx", "", -2}, {"german", "", -2}};
    for (const Case& c : cases) {
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = 2;
        params.print_progress = false;
        params.print_timestamps = false;
        params.language = c.language;
        const int result = whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size()));
        const std::string label = c.language ? c.language : "(null)";
        ASSERT_EQ(result, c.expectedResult) << label;
        if (result != 0) {
            EXPECT_EQ(whisper_full_n_segments(ctx), 0) << label;
            EXPECT_EQ(whisper_full_lang_id(ctx), -1) << label;
            continue;
        }
        const auto& r = reference()["runs"][c.run];
        std::string text;
        for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
            text += whisper_full_get_segment_text(ctx, i);
        }
        EXPECT_EQ(text, r["text"].get<std::string>()) << label;
        EXPECT_STREQ(whisper_lang_str(whisper_full_lang_id(ctx)), r["language"].get<std::string>().c_str()) << label;
        EXPECT_EQ(whisper_full_get_segment_text(ctx, whisper_full_n_segments(ctx)), nullptr);
    }
    whisper_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Models, WhisperForwardPass, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             std::string name = expected()["models"][static_cast<std::size_t>(info.param)]["name"];
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace whisper

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <sndfile.h>

#include "Sonaric/TTS/AudioPostProcessor.hpp"
#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"
#include "TtsFixtureRepository.hpp"

using sonaric::PocketTTSError;
using sonaric::PocketTtsSynthesizer;
using Result = PocketTtsSynthesizer::SynthesisResult;

namespace {

class PocketTtsSynthesisTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = new TtsFixtureRepository("synthesis");
        store_ = fixture_->store();
        store_->loadIfNeeded();
    }
    static void TearDownTestSuite() {
        store_.reset();
        delete fixture_;
    }

    static Result speak(const std::string& text, const sonaric::PocketTtsVoiceData& voice, float temperature,
                        std::optional<std::uint64_t> seed, bool deEss = false) {
        Result result;
        PocketTtsSynthesizer::withModelStore(store_, [&] { result = PocketTtsSynthesizer::synthesize(text, voice, temperature, seed, deEss); });
        return result;
    }

    template <typename Call>
    static std::string failure(Call call) {
        try {
            call();
        } catch (const PocketTTSError& error) {
            return error.what();
        }
        return "no PocketTTSError";
    }

    static TtsFixtureRepository* fixture_;
    static std::shared_ptr<sonaric::PocketTtsModelStore> store_;
};

TtsFixtureRepository* PocketTtsSynthesisTests::fixture_ = nullptr;
std::shared_ptr<sonaric::PocketTtsModelStore> PocketTtsSynthesisTests::store_;

const std::string kText = "She sells sea shells daily.";

}  // namespace

TEST_F(PocketTtsSynthesisTests, ShortVoiceMatchesTorchReferenceAndRepeatsBitForBit) {
    const auto expected = TtsFixtureRepository::referenceCases().back();
    ASSERT_EQ(expected["text"], kText);
    const auto first = fixture_->synthesize(store_, expected);
    TtsFixtureRepository::expectMatchesReference(first, expected);
    const auto again = fixture_->synthesize(store_, expected);  // from the voice prefill the store kept
    EXPECT_EQ(again.samples, first.samples);
    EXPECT_EQ(again.audio, first.audio);
}

// A chunk's cache continued from the voice's own prefill holds the same bits as one prefilled from
// empty, and the voice's prefill stays as it was for the next chunk: with prompt frames (the
// model's own arrays) and without (the empty cache the interpreter reads where it lies).
TEST_F(PocketTtsSynthesisTests, TextContinuesTheVoicePrefillBitForBit) {
    const auto condStep = store_->condStep();
    const auto& table = store_->constants()->textEmbedTable;
    const std::vector<const float*> rows = {table.data() + 7 * 1024, table.data() + 311 * 1024};
    const auto bytes = [](const coreml::MLMultiArray& a) {
        const auto* data = static_cast<const char*>(a.dataPointer());
        return std::string(data, data + a.count() * (a.dataType() == coreml::MLMultiArrayDataType::float16 ? 2 : 4));
    };
    for (const int frames : {3, 0}) {
        SCOPED_TRACE(frames);
        const auto voice = fixture_->shortVoice(frames);
        const auto scratch = PocketTtsSynthesizer::prefillKVCache(voice, rows, *condStep);
        const auto prefix = PocketTtsSynthesizer::prefillVoice(voice, *condStep);
        std::vector<std::string> before;
        for (const auto& cache : prefix.caches) before.push_back(bytes(*cache));
        for (int round = 0; round < 2; ++round) {
            const auto continued = PocketTtsSynthesizer::prefillKVCache(prefix, rows, *condStep);
            for (std::size_t i = 0; i < 6; ++i) {
                EXPECT_EQ(bytes(*continued.caches[i]), bytes(*scratch.caches[i])) << "layer " << i;
                EXPECT_EQ(bytes(*continued.positions[i]), bytes(*scratch.positions[i])) << "layer " << i;
                EXPECT_EQ(bytes(*prefix.caches[i]), before[i]) << "layer " << i;
            }
        }
        EXPECT_EQ((*scratch.positions[0])[0], frames + 2.0);
    }
}

TEST_F(PocketTtsSynthesisTests, WavBytesOpenInLibsndfile) {
    const auto result = speak(kText, fixture_->shortVoice(2), 0.7f, 1234);
    const auto path = fixture_->root() / "speech.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(result.audio.data()), static_cast<std::streamsize>(result.audio.size()));
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 24000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(result.frameCount) * 1920);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    sf_close(file);
}

TEST_F(PocketTtsSynthesisTests, AChunkThatCannotFitTheCacheIsRefusedFirst) {
    // A 505-frame prompt leaves 7 of the cache's 512 positions: no chunk of this text fits. The
    // synthesis error says so before a model runs, instead of an interpreter error half-way.
    const auto message = failure([&] { speak(kText, fixture_->shortVoice(505), 0.7f, 1); });
    EXPECT_EQ(message.rfind("Processing failed: Chunk 1 needs ", 0), 0u) << message;
    EXPECT_NE(message.find("key-value cache positions with its voice prompt; the cache holds 512"), std::string::npos) << message;
}

TEST_F(PocketTtsSynthesisTests, RefusesWithoutContextOrLoadedStore) {
    const auto voice = fixture_->shortVoice(1);
    EXPECT_EQ(failure([&] { PocketTtsSynthesizer::synthesize(kText, voice, 0.7f, 1, false); }),
              "Processing failed: PocketTtsSynthesizer requires a model store context.");
    const auto fresh = std::make_shared<sonaric::PocketTtsModelStore>(sonaric::PocketTtsModelStore::Sources{});
    EXPECT_EQ(failure([&] { PocketTtsSynthesizer::withModelStore(fresh, [&] { PocketTtsSynthesizer::synthesize(kText, "alba", 0.7f, 1, false); }); }),
              "Model PocketTTS constants not loaded not found");
    // A voice name that is only a path step names no file: the loader's own error, before any model runs.
    EXPECT_THROW(PocketTtsSynthesizer::withModelStore(store_, [&] { PocketTtsSynthesizer::synthesize(kText, "../", 0.7f, 1, false); }),
                 sonaric::PocketTtsConstantsLoader::LoadError);
    EXPECT_EQ(PocketTtsSynthesizer::modelStoreContext(), nullptr);  // the binding ends with the failed call
}


#include "Sonaric/Diarizer/SortformerConfig.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/Repo.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

struct RepoRow {
    Repo repo;
    const char* raw;
    const char* name;
    const char* remotePath;
    std::optional<std::string> subPath;
    const char* folderName;
};

TEST(RepoTest, EveryRepositoryHasItsHubAndLocalNames) {
    const std::vector<RepoRow> rows{
        {Repo::vad, "Velarion/silero-vad-coreml", "silero-vad-coreml", "Velarion/silero-vad-coreml", std::nullopt,
         "silero-vad-coreml"},
        {Repo::parakeet, "Velarion/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
         "Velarion/parakeet-tdt-0.6b-v3-coreml", std::nullopt, "parakeet-tdt-0.6b-v3-coreml"},
        {Repo::parakeetV2, "Velarion/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
         "Velarion/parakeet-tdt-0.6b-v2-coreml", std::nullopt, "parakeet-tdt-0.6b-v2-coreml"},
        {Repo::parakeetCtc110m, "Velarion/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
         "Velarion/parakeet-ctc-110m-coreml", std::nullopt, "parakeet-ctc-110m-coreml"},
        {Repo::parakeetCtc06b, "Velarion/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml",
         "Velarion/parakeet-ctc-0.6b-coreml", std::nullopt, "parakeet-ctc-0.6b-coreml"},
        {Repo::parakeetEou160, "Velarion/parakeet-realtime-eou-120m-coreml/160ms",
         "parakeet-realtime-eou-120m-coreml/160ms", "Velarion/parakeet-realtime-eou-120m-coreml", "160ms",
         "parakeet-eou-streaming/160ms"},
        {Repo::parakeetEou320, "Velarion/parakeet-realtime-eou-120m-coreml/320ms",
         "parakeet-realtime-eou-120m-coreml/320ms", "Velarion/parakeet-realtime-eou-120m-coreml", "320ms",
         "parakeet-eou-streaming/320ms"},
        {Repo::diarizer, "Velarion/speaker-diarization-coreml", "speaker-diarization-coreml",
         "Velarion/speaker-diarization-coreml", std::nullopt, "speaker-diarization-coreml"},
        {Repo::kokoro, "Velarion/kokoro-82m-coreml", "kokoro-82m-coreml", "Velarion/kokoro-82m-coreml", std::nullopt,
         "kokoro"},
        {Repo::sortformer, "Velarion/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml",
         "Velarion/diar-streaming-sortformer-coreml", std::nullopt, "sortformer"},
        {Repo::pocketTts, "Velarion/pocket-tts-coreml", "pocket-tts-coreml", "Velarion/pocket-tts-coreml",
         std::nullopt, "pocket-tts"},
        {Repo::qwen3Asr, "Velarion/qwen3-asr-0.6b-coreml/f32", "qwen3-asr-0.6b-coreml/f32",
         "Velarion/qwen3-asr-0.6b-coreml", "qwen3-asr-0.6b-coreml-f32", "qwen3-asr-0.6b-coreml/f32"},
    };
    ASSERT_EQ(allRepos().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RepoRow& row = rows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(allRepos()[i], row.repo);
        EXPECT_EQ(rawValue(row.repo), row.raw);
        EXPECT_EQ(repoFromRawValue(row.raw), row.repo);
        EXPECT_EQ(name(row.repo), row.name);
        EXPECT_EQ(remotePath(row.repo), row.remotePath);
        EXPECT_EQ(subPath(row.repo), row.subPath);
        EXPECT_EQ(folderName(row.repo), row.folderName);
    }
}

TEST(RepoTest, OnlyTheFullIdentifierNamesARepository) {
    for (const char* text : {"parakeet-tdt-0.6b-v3-coreml", "velarion/parakeet-tdt-0.6b-v3-coreml",
                             "Velarion/parakeet-tdt-0.6b-v3-coreml/", "", "Velarion/parakeet-realtime-eou-120m-coreml"}) {
        EXPECT_EQ(repoFromRawValue(text), std::nullopt) << text;
    }
}

TEST(ModelNamesTest, RequiredFilesOfEachRepository) {
    using Names = std::set<std::string>;
    const std::vector<std::pair<Repo, Names>> rows{
        {Repo::vad, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
        {Repo::parakeet,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
          "parakeet_vocab.json"}},
        {Repo::parakeetV2,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
          "parakeet_vocab.json"}},
        {Repo::parakeetCtc110m, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetCtc06b, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetEou160,
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::parakeetEou320,
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::diarizer, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::kokoro, {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}},
        {Repo::sortformer, {"SortformerV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc", "SortformerNvidiaHighV2.mlmodelc"}},
        {Repo::pocketTts,
         {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc",
          "constants_bin"}},
        {Repo::qwen3Asr,
         {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc", "qwen3_asr_embeddings.bin",
          "vocab.json"}},
    };
    for (const auto& [repo, expected] : rows) {
        EXPECT_EQ(ModelNames::getRequiredModelNames(repo), expected) << rawValue(repo);
    }
}

TEST(ModelNamesTest, OnlyTheExactVariantOfflineSelectsTheOfflineDiarizer) {
    const std::set<std::string> offline{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                                        "PldaRho.mlmodelc"};
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::diarizer, "offline"), offline);
    for (const std::optional<std::string>& variant :
         {std::optional<std::string>("Offline"), std::optional<std::string>(""), std::optional<std::string>()}) {
        EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::diarizer, variant), ModelNames::Diarizer::requiredModels());
    }
    // The variant means nothing to other repositories.
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::vad, "offline"), ModelNames::VAD::requiredModels());
}

TEST(ModelNamesTest, SortformerModelFileFollowsTheStreamingGeometry) {
    struct Row {
        int chunkLen, left, right, fifo;
        std::optional<std::string> file;
    };
    const std::vector<Row> rows{
        {6, 1, 7, 40, "SortformerV2.mlmodelc"},
        {6, 1, 7, 188, "SortformerNvidiaLowV2.mlmodelc"},
        {5, 2, 7, 188, "SortformerNvidiaLowV2.mlmodelc"},  // same window, spread differently
        {340, 1, 40, 40, "SortformerNvidiaHighV2.mlmodelc"},
        {6, 1, 7, 100, std::nullopt},
        {6, 1, 8, 40, std::nullopt},
    };
    for (const Row& row : rows) {
        SortformerConfig config;
        config.chunkLen = row.chunkLen;
        config.chunkLeftContext = row.left;
        config.chunkRightContext = row.right;
        config.fifoLen = row.fifo;
        config.spkcacheLen = 188;
        EXPECT_EQ(ModelNames::Sortformer::modelFile(config), row.file)
            << row.chunkLen << "/" << row.left << "/" << row.right << "/" << row.fifo;
    }
    SortformerConfig otherCache = SortformerConfig::defaults();
    otherCache.spkcacheLen = 100;
    EXPECT_EQ(ModelNames::Sortformer::modelFile(otherCache), std::nullopt);
}

TEST(ModelNamesTest, VariantsNameTheirFilesAndPresets) {
    using ModelNames::Sortformer::Variant;
    EXPECT_EQ(ModelNames::Sortformer::fileName(Variant::default_), ModelNames::Sortformer::defaultModelFile);
    EXPECT_EQ(ModelNames::Sortformer::name(Variant::nvidiaHighLatency), "SortformerNvidiaHighV2");
    EXPECT_EQ(ModelNames::Sortformer::config(Variant::nvidiaLowLatency).fifoLen, 188);
    for (Variant variant : ModelNames::Sortformer::allVariants()) {
        EXPECT_EQ(ModelNames::Sortformer::modelFile(ModelNames::Sortformer::config(variant)),
                  ModelNames::Sortformer::fileName(variant));
    }
    using Tts = ModelNames::TTS::Variant;
    EXPECT_EQ(ModelNames::TTS::fileName(Tts::fiveSecond), "kokoro_21_5s.mlmodelc");
    EXPECT_EQ(ModelNames::TTS::maxDurationSeconds(Tts::fiveSecond), 5);
    EXPECT_EQ(ModelNames::TTS::fileName(ModelNames::TTS::defaultVariant), ModelNames::TTS::defaultModelFile);
    EXPECT_EQ(ModelNames::TTS::maxDurationSeconds(ModelNames::TTS::defaultVariant), 15);
}

TEST(SortformerConfigTest, PresetsShareTheModelConstantsAndDifferInGeometry) {
    struct Row {
        const SortformerConfig& config;
        int chunkLen, right, fifo, updatePeriod, inputMelFrames;
    };
    const std::vector<Row> rows{
        {SortformerConfig::defaults(), 6, 7, 40, 31, 112},
        {SortformerConfig::nvidiaLowLatency(), 6, 7, 188, 144, 112},
        {SortformerConfig::nvidiaHighLatency(), 340, 40, 40, 340, 3048},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.config.chunkLen, row.chunkLen);
        EXPECT_EQ(row.config.chunkLeftContext, 1);
        EXPECT_EQ(row.config.chunkRightContext, row.right);
        EXPECT_EQ(row.config.fifoLen, row.fifo);
        EXPECT_EQ(row.config.spkcacheLen, 188);
        EXPECT_EQ(row.config.spkcacheUpdatePeriod, row.updatePeriod);
        EXPECT_EQ(row.config.spkcacheSilFramesPerSpk, 3);
        EXPECT_EQ(row.config.inputMelFrames(), row.inputMelFrames);
        EXPECT_EQ(row.config.chunkMelFrames(), 8 * row.chunkLen);
        EXPECT_FLOAT_EQ(row.config.frameDurationSeconds(), 0.08f);
        EXPECT_FLOAT_EQ(row.config.silenceThreshold, 0.2f);
        EXPECT_FALSE(row.config.debugMode);
    }
    EXPECT_FALSE(SortformerConfig::defaults().isCompatible(SortformerConfig::nvidiaLowLatency()));
}

}  // namespace
}  // namespace sonaric

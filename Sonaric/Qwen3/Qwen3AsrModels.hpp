#pragma once

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Qwen3/EmbeddingWeights.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace sonaric {

/// Everything the Qwen3 recogniser runs on: the audio encoder, the stateful decoder, the
/// token-embedding table (shared between copies) and the vocabulary (id -> byte-level piece).
struct Qwen3AsrModels {
    std::shared_ptr<coreml::MLModel> audioEncoder;
    std::shared_ptr<coreml::MLModel> decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    std::unordered_map<std::int64_t, std::string> vocabulary;

    static constexpr const char* audioEncoderName = "qwen3_asr_audio_encoder";
    static constexpr const char* decoderStatefulName = "qwen3_asr_decoder_stateful";
    static constexpr const char* embeddingsFileName = "qwen3_asr_embeddings.bin";
    static constexpr const char* vocabularyFileName = "vocab.json";

    /// Application Support/Sonaric/Models/qwen3-asr-0.6b-coreml/f32.
    static std::filesystem::path defaultDirectory();
    /// True when the two compiled models, the embedding table and the vocabulary all exist.
    static bool modelsExist(const std::filesystem::path& directory);
    /// Makes sure the models are present (fetched by the model store into its own folder for
    /// the repository) and returns the target folder. `force` deletes the target first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool force = false);
    /// Loads the four parts; a model present only as a .mlpackage is compiled once and the
    /// compiled folder kept beside it. Throws Qwen3AsrError (missing files, bad embedding table or
    /// vocabulary); Core ML, file and JSON errors propagate unchanged. Nothing is deleted or retried.
    static Qwen3AsrModels load(const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits);
    static Qwen3AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                          coreml::MLComputeUnits computeUnits);

    /// Reads "vocab.json" (an object of piece -> integer id), inverted to id -> piece.
    static std::unordered_map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& file);
    /// The model N of `directory`: N.mlmodelc, else N.mlpackage compiled into N.mlmodelc first.
    static std::shared_ptr<coreml::MLModel> loadModel(const std::string& name, const std::filesystem::path& directory,
                                                      const coreml::MLModelConfiguration& configuration);
};

}  // namespace sonaric

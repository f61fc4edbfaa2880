#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonaric/ASR/AsrModelVersion.hpp"
#include "Sonaric/ASR/PredictionModel.hpp"
#include "Sonaric/CoreMLSupport/ANEOptimizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>

namespace sonaric {

/// The Parakeet TDT recogniser's four compiled models and its vocabulary, and the operations
/// that find, fetch, load and validate them in the toolkit's model store.
///
/// Every operation taking a model folder F works in the version's repository folder beside it
/// (F's parent joined with the version's folder name); the callers pass that folder itself.
struct AsrModels {
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    std::shared_ptr<PredictionModel> encoder;
    std::shared_ptr<PredictionModel> preprocessor;
    std::shared_ptr<PredictionModel> decoder;
    std::shared_ptr<PredictionModel> joint;
    /// The configuration the encoder, decoder and joint were loaded with.
    coreml::MLModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    /// The front end is a model of its own.
    bool usesSplitFrontend() const { return true; }

    /// The files a repository folder must hold (the four models and the vocabulary).
    static const std::set<std::string>& requiredModelNames();

    /// Makes sure the version's files are present in the model store, fetching them when they
    /// are not (or always, with `force`, after removing the repository folder). Returns the
    /// folder (default: defaultCacheDirectory(version)). Throws the model store's errors, and
    /// AsrModelsError::downloadFailed when the files are still incomplete afterwards. `stop`
    /// ends a fetch with the store's cancellation error (foundation::HttpError, cancelled),
    /// leaving no unfinished model in the folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          std::stop_token stop = {});

    /// Loads the four models (the preprocessor always on the CPU, the others with the
    /// configuration's compute units; default defaultConfiguration()) and the vocabulary.
    /// Throws the model store's errors and AsrModelsError (loadingFailed, modelNotFound).
    /// `stop` ends the fetch that replaces missing or damaged models, as for download.
    static AsrModels load(const std::filesystem::path& from,
                          const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3, std::stop_token stop = {});

    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3, std::stop_token stop = {});
    static AsrModels loadFromCache(const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3);
    /// v3 from the folder (default: the v3 default folder).
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& from = std::nullopt,
                                          const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
    /// v3 with the default configuration; `enableFP16` has no effect.
    static AsrModels loadWithANEOptimization(const std::optional<std::filesystem::path>& from = std::nullopt,
                                             bool enableFP16 = true);

    /// Whether the repository folder holds the required files and the vocabulary.
    static bool modelsExist(const std::filesystem::path& at, AsrModelVersion version);
    /// The same with the version guessed from the path (v3 when it names neither).
    static bool modelsExist(const std::filesystem::path& at);
    /// Whether the four models of the default folder load on the CPU. Never throws.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3);

    /// Application Support / "Sonaric" / "Models" / the version's folder name.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    static std::filesystem::path defaultCacheDirectory();
    /// cpuAndNeuralEngine with low-precision accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();
    /// cpuAndNeuralEngine, or cpuOnly when the environment has "CI" (any value).
    static coreml::MLModelConfiguration optimizedConfiguration(ANEOptimizer::ModelType modelType, bool enableFP16 = true);
    /// New options without output backings.
    static coreml::MLPredictionOptions optimizedPredictionOptions();

    /// v2 when the lower-cased path contains v2's folder name, else v3 when it contains v3's.
    static std::optional<AsrModelVersion> inferVersion(const std::filesystem::path& folder);
    /// Reads "parakeet_vocab.json" of the version's repository folder: an object from decimal
    /// token id to piece (another shape gives an empty vocabulary; keys that are not base-10
    /// integers are skipped). Throws AsrModelsError modelNotFound / loadingFailed.
    static Vocabulary loadVocabulary(const std::filesystem::path& folder, AsrModelVersion version);
};

}  // namespace sonaric

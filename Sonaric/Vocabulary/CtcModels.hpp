#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace sonaric {

/// The two Parakeet CTC models that keyword spotting can run.
enum class CtcModelVariant { ctc110m, ctc06b };

std::string rawValue(CtcModelVariant variant);
std::optional<CtcModelVariant> ctcModelVariant(const std::string& rawValue);
std::string displayName(CtcModelVariant variant);
/// The model store folder of the variant's repository.
std::string folderName(CtcModelVariant variant);

/// A loaded CTC model set: the mel model, the encoder with its CTC head, and the vocabulary.
struct CtcModels {
    std::shared_ptr<coreml::MLModel> melSpectrogram;
    std::shared_ptr<coreml::MLModel> encoder;
    coreml::MLModelConfiguration configuration;
    std::map<int, std::string> vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;
    /// The folder the models were loaded from (their tokenizer lives there too); empty for a
    /// set put together by hand.
    std::filesystem::path directory;

    /// <application support>/Sonaric/Models/<the variant's folder>.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    /// "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc" and "vocab.json" all present.
    static bool modelsExist(const std::filesystem::path& folder);
    /// Loads the folder's two models (compiling a model that does not load as it is) and its
    /// vocabulary. Throws AsrModelsError::modelNotFound for a missing file, and the Core ML
    /// error of the compile or of loading its result.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
    /// Makes the variant's models present in `target` (default: defaultCacheDirectory) through
    /// the model store, deleting its cache and fetching once more when the first attempt fails.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& target, CtcModelVariant variant,
                                          bool force = false);
    /// Loads the models through the model store (same single purge-and-retry) and the vocabulary
    /// of `folder`.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& target, CtcModelVariant variant);
    /// "vocab.json": token ids written as decimal text to token texts; keys that are not
    /// integers are skipped and a document of another shape gives an empty vocabulary.
    static std::map<int, std::string> loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace sonaric

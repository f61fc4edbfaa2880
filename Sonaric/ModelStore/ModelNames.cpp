#include "Sonaric/ModelStore/ModelNames.hpp"

namespace sonaric::ModelNames {

const std::set<std::string>& Diarizer::requiredModels() {
    static const std::set<std::string> names{segmentationFile, embeddingFile};
    return names;
}

const std::set<std::string>& OfflineDiarizer::requiredModels() {
    static const std::set<std::string> names{segmentationFile, fbankFile, embeddingFile, pldaRhoFile};
    return names;
}

const std::set<std::string>& ASR::requiredModels() {
    static const std::set<std::string> names{preprocessorFile, encoderFile, decoderFile, jointFile, vocabularyFile};
    return names;
}

const std::set<std::string>& CTC::requiredModels() {
    static const std::set<std::string> names{melSpectrogramFile, audioEncoderFile};
    return names;
}

const std::set<std::string>& VAD::requiredModels() {
    static const std::set<std::string> names{sileroVadFile};
    return names;
}

const std::set<std::string>& ParakeetEOU::requiredModels() {
    static const std::set<std::string> names{encoderFile, decoderFile, jointFile, vocabularyFile};
    return names;
}

const std::set<std::string>& Qwen3ASR::requiredModels() {
    // The recogniser runs the encoder, the stateful decoder, the half-float embedding table and
    // the vocabulary; there is no embedding model.
    static const std::set<std::string> names{audioEncoderFile, decoderStatefulFile, embeddingsFile, vocabularyFile};
    return names;
}

const std::set<std::string>& PocketTTS::requiredModels() {
    static const std::set<std::string> names{condStepFile, flowlmStepFile, flowDecoderFile, mimiDecoderFile,
                                             constantsDirectory};
    return names;
}

const std::array<Sortformer::Variant, 3>& Sortformer::allVariants() {
    static const std::array<Variant, 3> variants{Variant::default_, Variant::nvidiaLowLatency,
                                                 Variant::nvidiaHighLatency};
    return variants;
}

std::string Sortformer::name(Variant variant) {
    switch (variant) {
    case Variant::default_: return "SortformerV2";
    case Variant::nvidiaLowLatency: return "SortformerNvidiaLowV2";
    case Variant::nvidiaHighLatency: return "SortformerNvidiaHighV2";
    }
    return "SortformerV2";
}

std::string Sortformer::fileName(Variant variant) {
    return name(variant) + ".mlmodelc";
}

const SortformerConfig& Sortformer::config(Variant variant) {
    switch (variant) {
    case Variant::default_: return SortformerConfig::defaults();
    case Variant::nvidiaLowLatency: return SortformerConfig::nvidiaLowLatency();
    case Variant::nvidiaHighLatency: return SortformerConfig::nvidiaHighLatency();
    }
    return SortformerConfig::defaults();
}

bool Sortformer::isCompatible(Variant variant, const SortformerConfig& configuration) {
    return config(variant).isCompatible(configuration);
}

std::optional<std::string> Sortformer::modelFile(const SortformerConfig& configuration) {
    for (Variant variant : allVariants()) {
        if (isCompatible(variant, configuration)) {
            return fileName(variant);
        }
    }
    return std::nullopt;
}

const std::set<std::string>& Sortformer::requiredModels() {
    static const std::set<std::string> names = [] {
        std::set<std::string> result;
        for (Variant variant : allVariants()) {
            result.insert(fileName(variant));
        }
        return result;
    }();
    return names;
}

const std::array<TTS::Variant, 2>& TTS::allVariants() {
    static const std::array<Variant, 2> variants{Variant::fiveSecond, Variant::fifteenSecond};
    return variants;
}

std::string TTS::fileName(Variant variant) {
    return variant == Variant::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}

int TTS::maxDurationSeconds(Variant variant) {
    return variant == Variant::fiveSecond ? 5 : 15;
}

const std::set<std::string>& TTS::requiredModels() {
    static const std::set<std::string> names = [] {
        std::set<std::string> result;
        for (Variant variant : allVariants()) {
            result.insert(fileName(variant));
        }
        return result;
    }();
    return names;
}

const std::set<std::string>& getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeet:
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320: return ParakeetEOU::requiredModels();
    case Repo::diarizer:
        return variant && *variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: return TTS::requiredModels();
    case Repo::sortformer: return Sortformer::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::qwen3Asr: return Qwen3ASR::requiredModels();
    }
    return VAD::requiredModels();
}

}  // namespace sonaric::ModelNames

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace languagemodel {

/// The values of a Qwen2 model's config.json that the forward pass needs.
struct Qwen2Configuration {
    struct Quantization {
        int groupSize = 64;
        int bits = 4;
    };

    int hiddenSize = 0;
    int layerCount = 0;
    int intermediateSize = 0;
    int attentionHeads = 0;
    int keyValueHeads = 0;
    int headDimension = 0;
    int vocabularySize = 0;
    int maxPositionEmbeddings = 32768;
    float rmsNormEps = 1e-6f;
    double ropeTheta = 1000000.0;
    double ropeScale = 1.0;  ///< position multiplier: 1/factor for "linear" scaling
    /// Whether the output head is the embedding; when config.json does not say, the weights decide.
    std::optional<bool> tieWordEmbeddings;
    std::optional<Quantization> quantization;
    /// Per-module settings: another group size and width, or nothing for a module kept unquantised.
    std::map<std::string, std::optional<Quantization>> quantizationOverrides;
    std::set<std::int32_t> eosTokenIds;

    /// Reads and checks config.json. Throws LanguageModelError (fileNotFound, invalidFile,
    /// unsupportedModel).
    static Qwen2Configuration load(const std::filesystem::path& configJson);
};

}  // namespace languagemodel

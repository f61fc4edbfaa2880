#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaric {

/// The fixed numbers of the Qwen3-ASR 0.6B model and the languages a caller can name to steer
/// it. Nothing here has state.
struct Qwen3AsrConfig {
    Qwen3AsrConfig() = delete;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t numMelBins = 128;
    static constexpr std::int64_t melFramesPerChunk = 100;
    static constexpr std::int64_t downsampleFactor = 8;
    static constexpr std::int64_t featuresPerChunk = 13;
    // The encoder and decoder shapes below describe the model; no operation reads them.
    static constexpr std::int64_t encoderHiddenSize = 896;
    static constexpr std::int64_t encoderOutputSize = 1024;
    static constexpr std::int64_t encoderLayers = 18;
    static constexpr std::int64_t encoderAttentionHeads = 14;
    static constexpr std::int64_t hiddenSize = 1024;
    static constexpr std::int64_t intermediateSize = 3072;
    static constexpr std::int64_t numLayers = 28;
    static constexpr std::int64_t numAttentionHeads = 16;
    static constexpr std::int64_t numKeyValueHeads = 8;
    static constexpr std::int64_t headDim = 128;
    static constexpr std::int64_t vocabSize = 151936;
    static constexpr double ropeTheta = 1000000.0;
    static constexpr std::array<std::int64_t, 3> ropeSections{24, 20, 20};

    static constexpr std::int64_t audioStartTokenId = 151669;
    static constexpr std::int64_t audioEndTokenId = 151670;
    static constexpr std::int64_t audioPadTokenId = 151676;
    static constexpr std::int64_t asrTextTokenId = 151704;
    static constexpr std::int64_t imStartTokenId = 151644;
    static constexpr std::int64_t imEndTokenId = 151645;
    static constexpr std::int64_t endOfTextTokenId = 151643;
    static constexpr std::int64_t systemTokenId = 8948;
    static constexpr std::int64_t userTokenId = 872;
    static constexpr std::int64_t assistantTokenId = 77091;
    static constexpr std::int64_t newlineTokenId = 198;
    static constexpr double maxAudioSeconds = 30.0;
    static constexpr std::int64_t maxCacheLength = 512;

    /// Generation stops at either id.
    static const std::set<std::int64_t>& eosTokenIds();
    static bool isEndOfSequence(std::int64_t tokenId) {
        return tokenId == imEndTokenId || tokenId == endOfTextTokenId;
    }

    enum class Language {
        chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
        korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish, danish,
        finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian
    };

    /// The 30 languages in table order.
    static const std::array<Language, 30>& allLanguages();
    /// The language code ("en", "yue", ...).
    static std::string_view rawValue(Language language);
    static std::string_view englishName(Language language);
    /// Exact, case-sensitive match against the codes.
    static std::optional<Language> languageFromRawValue(std::string_view code);
    /// Lenient lookup: a code or an English name in any letter case; spaces are not trimmed.
    static std::optional<Language> languageFromName(std::string_view name);
    /// The prompt ids that steer recognition towards each language, built on first use.
    static const std::unordered_map<Language, std::vector<std::int32_t>>& languageHintTokens();
};

}  // namespace sonaric

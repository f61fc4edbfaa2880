#pragma once

#include "Sonaric/Features/WhisperMelSpectrogram.hpp"
#include "Sonaric/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonaric/Qwen3/Qwen3AsrModels.hpp"
#include "Sonaric/Qwen3/Qwen3RoPE.hpp"
#include "Sonaric/Qwen3/Qwen3Transcription.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonaric {

/// The Qwen3 recogniser: 16 kHz mono samples -> log-mel -> audio encoder (100-frame windows,
/// one 1024-value row per 8 frames) -> chat prompt with one placeholder per row -> embeddings
/// with the rows spliced in -> one prefill call of the stateful decoder -> greedy decoding one
/// token per call through a fresh 512-position key-value cache -> byte-level detokenising.
/// Calls on one manager run one at a time; several managers may run in parallel.
class Qwen3AsrManager {
public:
    Qwen3AsrManager();
    virtual ~Qwen3AsrManager() = default;

    /// Loads the models of `directory`; on failure the previous models stay.
    void loadModels(const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits);
    /// Installs models loaded elsewhere.
    void setModels(Qwen3AsrModels models);
    bool hasModels() const;

    /// `language` is a code or an English name in any letter case; one that names no language
    /// is logged and ignored. Throws Qwen3AsrError; Core ML errors propagate. Virtual so that
    /// the streaming manager can be driven by a stand-in recogniser.
    virtual std::string transcribe(std::span<const float> audio, const std::optional<std::string>& language = std::nullopt,
                           std::int64_t maxNewTokens = Qwen3AsrConfig::maxCacheLength);
    std::string transcribe(std::span<const float> audio, std::optional<Qwen3AsrConfig::Language> language,
                           std::int64_t maxNewTokens = Qwen3AsrConfig::maxCacheLength);
    /// The same pipeline from log-mel features: one array per band (at least 128; later bands
    /// are ignored, shorter bands read as zeros past their end).
    std::string transcribe(const std::vector<std::vector<float>>& mel, const std::optional<std::string>& language,
                           std::int64_t maxNewTokens);

    /// As transcribe, with the token ids and the stage timings.
    Qwen3Transcription transcribeDetailed(std::span<const float> audio, const std::optional<std::string>& language,
                                          std::int64_t maxNewTokens);
    Qwen3Transcription transcribeDetailed(const std::vector<std::vector<float>>& mel,
                                          const std::optional<std::string>& language, std::int64_t maxNewTokens);

    /// The prompt for `featureRows` audio rows: 15 + rows ids without a language, 23 + rows
    /// (24 for Cantonese and Macedonian) with one.
    static std::vector<std::int32_t> buildPrompt(std::int64_t featureRows,
                                                 std::optional<Qwen3AsrConfig::Language> language);
    /// Text of the tokens after the first transcript marker (all of them without one), decoded
    /// from byte-level pieces; invalid UTF-8 falls back to the ASCII characters of the pieces.
    static std::string detokenize(const std::vector<std::int32_t>& tokens,
                                  const std::unordered_map<std::int64_t, std::string>& vocabulary);
    /// Unicode scalar -> byte of GPT-2 byte-level pieces.
    static const std::map<char32_t, std::uint8_t>& byteDecoder();
    /// Index of the first largest value (NaN never wins).
    static std::int64_t argmax(const float* values, std::int64_t count);

private:
    std::vector<std::vector<float>> encodeAudio(const Qwen3AsrModels& models, const std::vector<std::vector<float>>& mel);
    std::vector<float> embedPrompt(const Qwen3AsrModels& models, const std::vector<std::int32_t>& prompt,
                                   const std::vector<std::vector<float>>& features) const;
    std::vector<std::int32_t> generate(const Qwen3AsrModels& models, const std::vector<float>& embeddings,
                                       std::int64_t promptLength, std::int64_t maxNewTokens) const;

    mutable std::mutex mutex_;
    std::optional<Qwen3AsrModels> models_;
    Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

}  // namespace sonaric

#include "Sonaric/Qwen3/Qwen3AsrManager.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Qwen3/Qwen3AsrError.hpp"
#include "Sonaric/Qwen3/Qwen3Log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sonaric {

namespace {

const Qwen3Log log{"Qwen3AsrManager"};
using Clock = std::chrono::steady_clock;
using Config = Qwen3AsrConfig;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<coreml::MLMultiArray> floatArray(std::vector<std::int64_t> shape) {
    return std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::float32);
}

float* floats(const coreml::MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

/// The output as contiguous floats: the array's own storage when it already is, else a copy.
const float* readFloats(const coreml::MLMultiArray& array, std::vector<float>& copy) {
    if (array.dataType() == coreml::MLMultiArrayDataType::float32 && array.isContiguous()) return floats(array);
    copy.resize(static_cast<std::size_t>(array.count()));
    array.copyTo(copy.data());
    return copy.data();
}

std::shared_ptr<coreml::MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

bool isValidUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

/// Without white space and line breaks (the Unicode White_Space property) at either end.
std::string trimmed(const std::string& text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

void Qwen3AsrManager::loadModels(const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits) {
    std::lock_guard lock(mutex_);
    models_ = Qwen3AsrModels::load(directory, computeUnits);
    log.info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

void Qwen3AsrManager::setModels(Qwen3AsrModels models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

bool Qwen3AsrManager::hasModels() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audio, const std::optional<std::string>& language,
                                        std::int64_t maxNewTokens) {
    return transcribeDetailed(audio, language, maxNewTokens).text;
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audio, std::optional<Config::Language> language,
                                        std::int64_t maxNewTokens) {
    std::optional<std::string> name;
    if (language) name = std::string(Config::englishName(*language));
    return transcribe(audio, name, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<std::vector<float>>& mel,
                                        const std::optional<std::string>& language, std::int64_t maxNewTokens) {
    return transcribeDetailed(mel, language, maxNewTokens).text;
}

Qwen3Transcription Qwen3AsrManager::transcribeDetailed(std::span<const float> audio,
                                                       const std::optional<std::string>& language,
                                                       std::int64_t maxNewTokens) {
    // Not a number or an infinity would reach every mel frame and make the greedy choice
    // meaningless; refuse it rather than return an arbitrary transcript.
    if (std::any_of(audio.begin(), audio.end(), [](float s) { return !std::isfinite(s); }))
        throw Qwen3AsrError::generationFailed("Audio contains samples that are not finite numbers");
    std::vector<std::vector<float>> mel;
    {
        std::lock_guard lock(mutex_);
        mel = melExtractor_.compute(audio);
    }
    if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    return transcribeDetailed(mel, language, maxNewTokens);
}

Qwen3Transcription Qwen3AsrManager::transcribeDetailed(const std::vector<std::vector<float>>& mel,
                                                       const std::optional<std::string>& language,
                                                       std::int64_t maxNewTokens) {
    std::lock_guard lock(mutex_);
    if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
    const Qwen3AsrModels& models = *models_;
    if (!mel.empty() && static_cast<std::int64_t>(mel.size()) < Config::numMelBins)
        throw Qwen3AsrError::encoderFailed("Expected " + std::to_string(Config::numMelBins) + " mel bands, got " +
                                           std::to_string(mel.size()));

    const auto start = Clock::now();
    std::optional<Config::Language> resolved;
    if (language) {
        resolved = Config::languageFromName(*language);
        if (!resolved) log.error("Unknown language '" + *language + "', using automatic detection");
    }
    Qwen3Transcription result;
    auto stage = Clock::now();
    const auto features = encodeAudio(models, mel);
    result.audioSeconds = secondsSince(stage);

    const auto prompt = buildPrompt(static_cast<std::int64_t>(features.size()), resolved);
    stage = Clock::now();
    const auto embeddings = embedPrompt(models, prompt, features);
    result.embedSeconds = secondsSince(stage);

    stage = Clock::now();
    result.tokenIds = generate(models, embeddings, static_cast<std::int64_t>(prompt.size()), maxNewTokens);
    result.generateSeconds = secondsSince(stage);

    result.text = detokenize(result.tokenIds, models.vocabulary);
    result.promptLength = static_cast<std::int64_t>(prompt.size());
    result.totalSeconds = secondsSince(start);
    log.debug("Timing: audio=" + Qwen3Log::seconds(result.audioSeconds) + "s embed=" +
              Qwen3Log::seconds(result.embedSeconds) + "s gen=" + Qwen3Log::seconds(result.generateSeconds) +
              "s total=" + Qwen3Log::seconds(result.totalSeconds) + "s prompt=" + std::to_string(prompt.size()) +
              " decoded=" + std::to_string(result.tokenIds.size()));
    return result;
}

std::vector<std::vector<float>> Qwen3AsrManager::encodeAudio(const Qwen3AsrModels& models,
                                                             const std::vector<std::vector<float>>& mel) {
    std::vector<std::vector<float>> rows;
    if (mel.empty() || mel.front().empty()) return rows;
    const auto frames = static_cast<std::int64_t>(mel.front().size());
    const std::int64_t window = Config::melFramesPerChunk, width = Config::encoderOutputSize;
    std::vector<float> copy;
    for (std::int64_t s = 0; s < frames; s += window) {
        const std::int64_t n = std::min(window, frames - s);
        auto input = floatArray({1, Config::numMelBins, window});
        float* x = floats(*input);
        std::fill_n(x, Config::numMelBins * window, 0.0f);
        for (std::int64_t b = 0; b < Config::numMelBins; ++b) {
            const auto& band = mel[static_cast<std::size_t>(b)];
            for (std::int64_t t = 0; t < n && s + t < static_cast<std::int64_t>(band.size()); ++t)
                x[b * window + t] = band[static_cast<std::size_t>(s + t)];
        }
        const auto output = models.audioEncoder->prediction(coreml::MLDictionaryFeatureProvider({{"mel_input", input}}));
        const auto features = arrayOutput(*output, "audio_features");
        if (!features) throw Qwen3AsrError::encoderFailed("No audio_features output");
        const std::int64_t count = n == window ? Config::featuresPerChunk : (n + Config::downsampleFactor - 1) / Config::downsampleFactor;
        if (features->count() < count * width)
            throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(features->count()) +
                                               " values, expected at least " + std::to_string(count * width));
        const float* values = readFloats(*features, copy);
        for (std::int64_t k = 0; k < count; ++k) rows.emplace_back(values + k * width, values + (k + 1) * width);
    }
    return rows;
}

std::vector<std::int32_t> Qwen3AsrManager::buildPrompt(std::int64_t featureRows,
                                                       std::optional<Config::Language> language) {
    std::vector<std::int32_t> ids{Config::imStartTokenId, Config::systemTokenId, Config::newlineTokenId};
    if (language) {
        const auto& hint = Config::languageHintTokens().at(*language);
        ids.insert(ids.end(), hint.begin(), hint.end());
    }
    ids.insert(ids.end(), {Config::imEndTokenId, Config::newlineTokenId, Config::imStartTokenId, Config::userTokenId,
                           Config::newlineTokenId, Config::audioStartTokenId});
    ids.insert(ids.end(), static_cast<std::size_t>(std::max<std::int64_t>(featureRows, 0)), Config::audioPadTokenId);
    ids.insert(ids.end(), {Config::audioEndTokenId, Config::imEndTokenId, Config::newlineTokenId,
                           Config::imStartTokenId, Config::assistantTokenId, Config::newlineTokenId});
    return ids;
}

std::vector<float> Qwen3AsrManager::embedPrompt(const Qwen3AsrModels& models, const std::vector<std::int32_t>& prompt,
                                                const std::vector<std::vector<float>>& features) const {
    const std::int64_t width = Config::hiddenSize;
    std::vector<float> embeddings(prompt.size() * static_cast<std::size_t>(width));
    std::size_t nextFeature = 0;
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        float* row = embeddings.data() + i * static_cast<std::size_t>(width);
        if (prompt[i] == Config::audioPadTokenId && nextFeature < features.size())
            std::copy(features[nextFeature].begin(), features[nextFeature].end(), row), ++nextFeature;
        else
            models.embeddingWeights->copyEmbedding(prompt[i], row);
    }
    return embeddings;
}

std::int64_t Qwen3AsrManager::argmax(const float* values, std::int64_t count) {
    std::int64_t best = 0;
    float bestValue = -INFINITY;
    bool found = false;
    for (std::int64_t i = 0; i < count; ++i) {
        if (std::isnan(values[i])) continue;
        if (!found || values[i] > bestValue) {
            best = i;
            bestValue = values[i];
            found = true;
        }
    }
    return best;
}

std::vector<std::int32_t> Qwen3AsrManager::generate(const Qwen3AsrModels& models, const std::vector<float>& embeddings,
                                                    std::int64_t promptLength, std::int64_t maxNewTokens) const {
    auto& decoder = *models.decoderStateful;
    const auto state = decoder.newState();
    if (promptLength < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
    const std::int64_t budget = std::min(maxNewTokens, Config::maxCacheLength - promptLength);
    if (budget < 1)
        throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) +
                                              " exceeds cache capacity " + std::to_string(Config::maxCacheLength));
    const std::int64_t width = Config::hiddenSize, head = Config::headDim, L = promptLength;
    std::vector<float> copy;
    auto nextToken = [&](const coreml::MLFeatureProvider& input) {
        const auto output = decoder.prediction(input, *state);
        const auto logits = arrayOutput(*output, "logits");
        if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
        if (logits->count() < Config::vocabSize)
            throw Qwen3AsrError::decoderFailed("logits hold " + std::to_string(logits->count()) + " values, expected " +
                                               std::to_string(Config::vocabSize));
        return argmax(readFloats(*logits, copy), Config::vocabSize);
    };

    const auto prefillStart = Clock::now();
    const auto [cosRows, sinRows] = rope_.computeRange(0, L);
    auto hidden = floatArray({1, L, width});
    std::copy(embeddings.begin(), embeddings.end(), floats(*hidden));
    auto cos = floatArray({1, L, head});
    auto sin = floatArray({1, L, head});
    std::copy(cosRows.begin(), cosRows.end(), floats(*cos));
    std::copy(sinRows.begin(), sinRows.end(), floats(*sin));
    auto mask = floatArray({1, 1, L, L});
    float* m = floats(*mask);
    for (std::int64_t i = 0; i < L; ++i)
        for (std::int64_t j = 0; j < L; ++j) m[i * L + j] = j > i ? -1e9f : 0.0f;
    std::int64_t token = nextToken(coreml::MLDictionaryFeatureProvider(
        {{"hidden_states", hidden}, {"position_cos", cos}, {"position_sin", sin}, {"attention_mask", mask}}));
    std::vector<std::int32_t> generated;
    if (!Config::isEndOfSequence(token)) generated.push_back(static_cast<std::int32_t>(token));
    log.debug("Prefill: " + Qwen3Log::seconds(secondsSince(prefillStart), 3) + "s for " + std::to_string(L) + " tokens");
    if (generated.empty()) return generated;

    const auto decodeStart = Clock::now();
    auto stepHidden = floatArray({1, 1, width});
    auto stepCos = floatArray({1, 1, head});
    auto stepSin = floatArray({1, 1, head});
    std::int64_t pos = L;
    for (std::int64_t step = 0; step < budget - 1; ++step) {
        models.embeddingWeights->copyEmbedding(generated.back(), floats(*stepHidden));
        rope_.fill(pos, floats(*stepCos), floats(*stepSin));
        ++pos;
        auto stepMask = floatArray({1, 1, 1, pos});
        std::fill_n(floats(*stepMask), pos, 0.0f);
        token = nextToken(coreml::MLDictionaryFeatureProvider({{"hidden_states", stepHidden},
                                                                {"position_cos", stepCos},
                                                                {"position_sin", stepSin},
                                                                {"attention_mask", stepMask}}));
        if (Config::isEndOfSequence(token)) break;
        generated.push_back(static_cast<std::int32_t>(token));
    }
    const double seconds = secondsSince(decodeStart);
    const double perToken = generated.empty() ? 0.0 : seconds / static_cast<double>(generated.size()) * 1000.0;
    log.debug("Decode: " + Qwen3Log::seconds(seconds, 3) + "s for " + std::to_string(generated.size()) + " tokens (" +
              Qwen3Log::seconds(perToken, 1) + "ms/tok)");
    return generated;
}

const std::map<char32_t, std::uint8_t>& Qwen3AsrManager::byteDecoder() {
    static const auto table = [] {
        std::map<char32_t, std::uint8_t> result;
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            result[printable ? static_cast<char32_t>(b) : next++] = static_cast<std::uint8_t>(b);
        }
        return result;
    }();
    return table;
}

std::string Qwen3AsrManager::detokenize(const std::vector<std::int32_t>& tokens,
                                        const std::unordered_map<std::int64_t, std::string>& vocabulary) {
    auto first = tokens.begin();
    const auto marker = std::find(tokens.begin(), tokens.end(), static_cast<std::int32_t>(Config::asrTextTokenId));
    if (marker != tokens.end()) first = marker + 1;
    std::string joined;
    for (auto it = first; it != tokens.end(); ++it) {
        const auto piece = vocabulary.find(*it);
        if (piece != vocabulary.end()) joined += piece->second;
    }
    // Pieces are UTF-8 text whose scalars each stand for one byte.
    std::string bytes;
    const auto& decoder = byteDecoder();
    const auto* s = reinterpret_cast<const std::uint8_t*>(joined.data());
    const auto length = static_cast<std::int32_t>(joined.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        const auto byte = decoder.find(static_cast<char32_t>(c));
        if (byte != decoder.end()) bytes.push_back(static_cast<char>(byte->second));
    }
    if (!isValidUtf8(bytes)) {
        bytes.clear();
        for (char c : joined)
            if (static_cast<unsigned char>(c) < 0x80) bytes.push_back(c);
    }
    return trimmed(bytes);
}

}  // namespace sonaric

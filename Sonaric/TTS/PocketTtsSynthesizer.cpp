#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Platform/Compute/OnCallingThread.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/Audio/AudioWAV.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/TTS/AudioPostProcessor.hpp"
#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTtsFrameDecoder.hpp"
#include "Sonaric/TTS/PocketTtsModelStore.hpp"

namespace sonaric {

namespace {

using Characters = std::vector<std::string>;

UChar32 firstScalar(const std::string& character) {
    if (character.empty()) return 0;
    std::int32_t i = 0;
    UChar32 scalar = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(character.data()), i, static_cast<std::int32_t>(character.size()), scalar);
    return scalar;
}

bool isWhitespace(const std::string& character) { return u_hasBinaryProperty(firstScalar(character), UCHAR_WHITE_SPACE); }

// Spaces, tabs and the other space separators; not line breaks.
bool isHorizontalWhitespace(const std::string& character) {
    const UChar32 c = firstScalar(character);
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

bool isDigit(const std::string& character) {
    return u_getIntPropertyValue(firstScalar(character), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isUppercase(const std::string& character) { return u_hasBinaryProperty(firstScalar(character), UCHAR_UPPERCASE); }

bool isLetter(const std::string& character) { return (U_GET_GC_MASK(firstScalar(character)) & U_GC_L_MASK) != 0; }

template <typename Predicate>
std::string trimmed(const Characters& characters, Predicate isBlank) {
    std::size_t begin = 0;
    std::size_t end = characters.size();
    while (begin < end && isBlank(characters[begin])) ++begin;
    while (end > begin && isBlank(characters[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += characters[i];
    return out;
}

std::string trimmedAll(const std::string& text) { return trimmed(foundation::UnicodeText::characters(text), isWhitespace); }
std::string trimmedHorizontal(const Characters& characters) { return trimmed(characters, isHorizontalWhitespace); }

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t space = std::min(text.find(' ', start), text.size());
        if (space > start) out.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
}

int tokenCount(const std::string& text, const SentencePieceTokenizer& tokenizer) {
    return text.empty() ? 0 : static_cast<int>(tokenizer.encode(text).size());
}

bool contains(const std::vector<std::string>& set, const std::string& word) { return std::find(set.begin(), set.end(), word) != set.end(); }

std::string lowercased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

// Emits `current` trimmed of horizontal white space when something is left, and empties it.
void flush(Characters& current, std::vector<std::string>& out) {
    std::string piece = trimmedHorizontal(current);
    if (!piece.empty()) out.push_back(std::move(piece));
    current.clear();
}

}  // namespace

const std::vector<std::string>& PocketTtsSynthesizer::abbreviations() {
    static const std::vector<std::string> words = {"dr",  "mr",   "mrs",  "ms",     "prof", "sr",  "jr",  "st",  "vs",
                                                   "etc", "inc",  "ltd",  "co",     "corp", "dept", "univ", "govt", "approx",
                                                   "avg", "est",  "gen",  "gov",    "hon",  "sgt", "cpl", "pvt", "capt",
                                                   "lt",  "col",  "maj",  "cmdr",   "adm",  "rev", "sen", "rep"};
    return words;
}

std::vector<std::string> PocketTtsSynthesizer::splitIntoSentences(const std::string& text) {
    const Characters characters = foundation::UnicodeText::characters(text);
    std::vector<std::string> sentences;
    Characters current;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        current.push_back(character);
        bool ends = character == "!" || character == "?";
        if (character == ".") {
            Characters withoutPeriod = current;
            withoutPeriod.pop_back();
            const std::vector<std::string> pieces = words(trimmedHorizontal(withoutPeriod));
            const std::string word = pieces.empty() ? trimmedHorizontal(withoutPeriod) : pieces.back();
            const Characters wordCharacters = foundation::UnicodeText::characters(word);
            const bool abbreviation = contains(abbreviations(), lowercased(word));
            const bool initial = wordCharacters.size() == 1 && isUppercase(wordCharacters[0]);
            const bool decimal = i + 1 < characters.size() && isDigit(characters[i + 1]);
            ends = !abbreviation && !initial && !decimal;
        }
        if (ends) flush(current, sentences);
    }
    flush(current, sentences);
    return sentences;
}

std::vector<std::string> PocketTtsSynthesizer::splitIntoClauses(const std::string& text) {
    const Characters characters = foundation::UnicodeText::characters(text);
    std::vector<std::string> clauses;
    Characters current;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        current.push_back(character);
        if (character != "," && character != ";" && character != ":") continue;
        const bool thousands = character == "," && i > 0 && i + 1 < characters.size() && isDigit(characters[i - 1]) && isDigit(characters[i + 1]);
        if (!thousands) flush(current, clauses);
    }
    flush(current, clauses);
    return clauses;
}

std::vector<std::string> PocketTtsSynthesizer::splitByWords(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    const std::vector<std::string> all = words(text);
    if (all.size() < 2) return {text};
    std::vector<std::string> out;
    std::vector<std::string> group;
    for (const auto& word : all) {
        std::vector<std::string> candidate = group;
        candidate.push_back(word);
        if (tokenCount(joined(candidate), tokenizer) > maxTokens && !group.empty()) {
            out.push_back(joined(group));
            group = {word};
        } else {
            group.push_back(word);
        }
    }
    if (!group.empty()) out.push_back(joined(group));
    return out;
}

std::vector<std::string> PocketTtsSynthesizer::splitWordIntoRuns(const std::string& word, const SentencePieceTokenizer& tokenizer,
                                                                  int maxTokens) {
    // Characters are added while the run still fits, so every run but a lone character that
    // needs more tokens than the limit by itself stays within it.
    std::vector<std::string> runs;
    std::string current;
    for (const auto& character : foundation::UnicodeText::characters(word)) {
        const std::string candidate = current + character;
        if (!current.empty() && tokenCount(candidate, tokenizer) > maxTokens) {
            runs.push_back(std::move(current));
            current = character;
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) runs.push_back(std::move(current));
    return runs;
}

std::vector<std::string> PocketTtsSynthesizer::fitChunksToCache(const std::vector<std::string>& chunks,
                                                                const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                                int promptLength) {
    // The prompt, the chunk's text and its frames share the key-value cache. A chunk whose words
    // are kept whole (a long URL, digit string or hash) can need more positions than remain
    // after the prompt; only then are its words over the limit cut into runs that fit.
    std::vector<std::string> out;
    for (const auto& chunk : chunks) {
        const int needed = tokenCount(normalizeText(chunk).first, tokenizer) + estimateMaxFrames(chunk);
        if (needed <= PocketTtsConstants::kvCacheMaxLen - promptLength) {
            out.push_back(chunk);
            continue;
        }
        std::vector<std::string> pieces;
        bool cut = false;
        for (const auto& word : words(chunk)) {
            if (tokenCount(word, tokenizer) > maxTokens) {
                for (auto& run : splitWordIntoRuns(word, tokenizer, maxTokens)) pieces.push_back(std::move(run));
                cut = true;
            } else {
                pieces.push_back(word);
            }
        }
        if (!cut) {
            out.push_back(chunk);  // many short words: the frame loop stops when the cache is full
            continue;
        }
        // Packed again as words are, never joining two runs of one word (they would not fit).
        std::string group;
        for (const auto& piece : pieces) {
            const std::string candidate = group.empty() ? piece : group + " " + piece;
            if (!group.empty() && tokenCount(candidate, tokenizer) > maxTokens) {
                out.push_back(std::move(group));
                group = piece;
            } else {
                group = candidate;
            }
        }
        if (!group.empty() || pieces.empty()) out.push_back(std::move(group));
    }
    return out;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentence(const std::string& sentence, const SentencePieceTokenizer& tokenizer,
                                                             int maxTokens) {
    std::vector<std::string> out;
    std::string current;
    for (const auto& clause : splitIntoClauses(sentence)) {
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            if (!current.empty()) out.push_back(current);
            if (tokenCount(clause, tokenizer) > maxTokens) {
                for (auto& piece : splitByWords(clause, tokenizer, maxTokens)) out.push_back(std::move(piece));
                current.clear();
            } else {
                current = clause;
            }
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) out.push_back(current);
    if (out.empty()) out.push_back(sentence);
    return out;
}

std::vector<std::string> PocketTtsSynthesizer::chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    const std::string t = trimmedAll(text);
    if (tokenCount(t, tokenizer) <= maxTokens) return {t};
    std::vector<std::string> pieces;
    for (const auto& sentence : splitIntoSentences(t)) {
        if (tokenCount(sentence, tokenizer) <= maxTokens) {
            pieces.push_back(sentence);
        } else {
            for (auto& piece : splitSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
        }
    }
    std::vector<std::string> chunks;
    std::string current;
    for (const auto& piece : pieces) {
        const std::string candidate = current.empty() ? piece : current + " " + piece;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            if (!current.empty()) chunks.push_back(current);
            current = piece;
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) chunks.push_back(current);
    if (chunks.empty()) chunks.push_back(t);
    return chunks;
}

std::pair<std::string, int> PocketTtsSynthesizer::normalizeText(const std::string& text) {
    // Trim, then collapse every run of white space (line breaks included) into one space.
    Characters collapsed;
    for (const auto& character : foundation::UnicodeText::characters(trimmedAll(text))) {
        if (isWhitespace(character)) {
            if (collapsed.empty() || collapsed.back() != " ") collapsed.push_back(" ");
        } else {
            collapsed.push_back(character);
        }
    }
    while (!collapsed.empty() && (collapsed.back() == "," || collapsed.back() == ";" || collapsed.back() == ":")) collapsed.pop_back();
    Characters characters = foundation::UnicodeText::characters(trimmedHorizontal(collapsed));
    if (!characters.empty() && isLetter(characters[0])) {
        std::string upper;
        icu::UnicodeString::fromUTF8(characters[0]).toUpper().toUTF8String(upper);
        characters[0] = upper;
    }
    std::string result;
    for (const auto& character : characters) result += character;
    if (!characters.empty() && characters.back() != "." && characters.back() != "!" && characters.back() != "?") result += ".";
    if (static_cast<int>(words(result).size()) >= PocketTtsConstants::shortTextWordThreshold) {
        return {result, PocketTtsConstants::longTextExtraFrames};
    }
    return {"        " + result, PocketTtsConstants::shortTextPadFrames};
}

int PocketTtsSynthesizer::estimateMaxFrames(const std::string& chunk) {
    return static_cast<int>((static_cast<double>(words(chunk).size()) + 2.0) * 12.5);
}

}  // namespace sonaric

// ---- Model steps, the Mimi decoder and the pipeline ---------------------------------------------

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using MultiArray = PocketTtsSynthesizer::MultiArray;

const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

thread_local std::shared_ptr<PocketTtsModelStore> boundStore;

const char* const kCacheOutputs[] = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                     "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                     "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
const char* const kCondPositionOutputs[] = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
const char* const kFlowPositionOutputs[] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};

MultiArray floatArrayOfShape(std::vector<std::int64_t> shape, const float* values) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
    if (values) std::memcpy(array->dataPointer(), values, static_cast<std::size_t>(array->count()) * sizeof(float));
    return array;
}

MultiArray outputArray(const coreml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

std::map<std::string, MultiArray> cacheInputs(const PocketTtsSynthesizer::KVCacheState& state) {
    std::map<std::string, MultiArray> inputs;
    for (int i = 0; i < PocketTtsConstants::kvCacheLayers; ++i) {
        inputs["cache" + std::to_string(i)] = state.caches[static_cast<std::size_t>(i)];
        inputs["position" + std::to_string(i)] = state.positions[static_cast<std::size_t>(i)];
    }
    return inputs;
}

// The caches are written where they lie: each is its own output's backing, so a step changes one
// row of each instead of copying six 4 MB caches in and out.
coreml::MLPredictionOptions cacheBackings(const PocketTtsSynthesizer::KVCacheState& state) {
    coreml::MLPredictionOptions options;
    for (int i = 0; i < PocketTtsConstants::kvCacheLayers; ++i) {
        const auto& cache = state.caches[static_cast<std::size_t>(i)];
        if (cache && cache->dataType() == MLMultiArrayDataType::float32 && cache->isContiguous()) {
            options.outputBackings[kCacheOutputs[i]] = cache;
        }
    }
    return options;
}

// The buffers of released key-value caches, kept for the next cache: a fresh 4 MB buffer is a
// thousand page faults, which on some machines made a copy of the six caches take longer than the
// whole text prefill. At most two states' worth are kept (a voice prefix and an utterance's cache).
constexpr std::size_t kCacheBytes = static_cast<std::size_t>(2) * PocketTtsConstants::kvCacheMaxLen * 16 * 64 * sizeof(float);

std::mutex& spareCacheMutex() {
    static std::mutex instance;
    return instance;
}

std::vector<void*>& spareCacheBuffers() {
    static std::vector<void*> instance;
    return instance;
}

void releaseCacheBuffer(void* data) {
    {
        std::lock_guard<std::mutex> lock(spareCacheMutex());
        if (spareCacheBuffers().size() < 2 * static_cast<std::size_t>(PocketTtsConstants::kvCacheLayers)) {
            spareCacheBuffers().push_back(data);
            return;
        }
    }
    std::free(data);
}

// One [2, 1, max length, 16, 64] cache of undefined values, on a kept buffer where there is one.
MultiArray takeCacheBuffer() {
    void* data = nullptr;
    {
        std::lock_guard<std::mutex> lock(spareCacheMutex());
        if (!spareCacheBuffers().empty()) {
            data = spareCacheBuffers().back();
            spareCacheBuffers().pop_back();
        }
    }
    if (!data) data = std::aligned_alloc(64, kCacheBytes);
    if (!data) throw std::bad_alloc();
    constexpr std::int64_t row = 16 * 64, layer = PocketTtsConstants::kvCacheMaxLen * row;
    return std::make_shared<MLMultiArray>(data, std::vector<std::int64_t>{2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64},
                                          MLMultiArrayDataType::float32, std::vector<std::int64_t>{layer, layer, row, 64, 1},
                                          releaseCacheBuffer);
}

// A state of its own for the steps to write into, leaving `state` as it is.
PocketTtsSynthesizer::KVCacheState ownCopy(const PocketTtsSynthesizer::KVCacheState& state) {
    PocketTtsSynthesizer::KVCacheState copy = state;
    for (auto& cache : copy.caches) {
        // A kept buffer holds a cache of the usual shape only; any other gets its own.
        const std::vector<std::int64_t> usual{2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64};
        auto own = cache->shape() == usual ? takeCacheBuffer()
                       : std::make_shared<MLMultiArray>(cache->shape(), MLMultiArrayDataType::float32);
        cache->copyTo(static_cast<float*>(own->dataPointer()));
        cache = std::move(own);
    }
    return copy;
}

void replaceCaches(const coreml::MLFeatureProvider& output, PocketTtsSynthesizer::KVCacheState& state, const std::string& model,
                   const char* const positionOutputs[]) {
    for (int i = 0; i < PocketTtsConstants::kvCacheLayers; ++i) {
        auto cache = outputArray(output, kCacheOutputs[i]);
        if (!cache) throw PocketTTSError::processingFailed("Missing " + model + " cache output: " + kCacheOutputs[i]);
        auto position = outputArray(output, positionOutputs[i]);
        if (!position) throw PocketTTSError::processingFailed("Missing " + model + " position output: " + positionOutputs[i]);
        state.caches[static_cast<std::size_t>(i)] = std::move(cache);
        state.positions[static_cast<std::size_t>(i)] = std::move(position);
    }
}

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<const float*> embedTokens(const std::vector<int>& tokens, const std::vector<float>& table) {
    std::vector<const float*> rows;
    rows.reserve(tokens.size());
    for (int token : tokens) {
        if (token < 0 || token >= PocketTtsConstants::vocabSize) {
            synthesizerLogger().warning("Token ID " + std::to_string(token) + " out of range [0, " +
                                        std::to_string(PocketTtsConstants::vocabSize) + "), clamping");
            token = std::clamp(token, 0, PocketTtsConstants::vocabSize - 1);
        }
        rows.push_back(table.data() + static_cast<std::size_t>(token) * PocketTtsConstants::embeddingDim);
    }
    return rows;
}

int filledPositions(const PocketTtsSynthesizer::KVCacheState& state) {
    const double value = (*state.positions[0])[0];
    if (!(value < PocketTtsConstants::kvCacheMaxLen)) return PocketTtsConstants::kvCacheMaxLen;  // NaN included
    return value > 0 ? static_cast<int>(value) : 0;
}

PocketTtsSynthesizer::SynthesisResult run(const std::string& text, const std::optional<std::string>& voiceName,
                                          const PocketTtsVoiceData* givenVoice, float temperature,
                                          std::optional<std::uint64_t> seed, bool deEss) {
    const auto store = PocketTtsSynthesizer::modelStoreContext();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    const AppLogger& logger = synthesizerLogger();
    logger.info(voiceName ? "PocketTTS synthesizing: '" + text + "'" : "PocketTTS synthesizing with custom voice: '" + text + "'");
    const auto constants = store->constants();
    const PocketTtsVoiceData voice = voiceName ? store->voiceData(*voiceName) : *givenVoice;

    const auto chunks = PocketTtsSynthesizer::fitChunksToCache(
        PocketTtsSynthesizer::chunkText(text, *constants->tokenizer, PocketTtsConstants::maxTokensPerChunk), *constants->tokenizer,
        PocketTtsConstants::maxTokensPerChunk, voice.promptLength);
    logger.info("Split into " + std::to_string(chunks.size()) + " chunk(s)");
    // Every chunk's prefill must leave the cache at least one position for a frame; what cannot
    // is refused here, before any model runs, rather than by the interpreter half-way through.
    std::vector<std::string> spokenTexts;
    std::vector<int> afterFrames;
    std::vector<std::vector<int>> chunkTokens;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto [spoken, guess] = PocketTtsSynthesizer::normalizeText(chunks[i]);
        chunkTokens.push_back(spoken.empty() ? std::vector<int>{} : constants->tokenizer->encode(spoken));
        const auto positions = static_cast<long long>(voice.promptLength) + static_cast<long long>(chunkTokens.back().size());
        if (positions >= PocketTtsConstants::kvCacheMaxLen) {
            throw PocketTTSError::processingFailed("Chunk " + std::to_string(i + 1) + " needs " + std::to_string(positions) +
                                                   " key-value cache positions with its voice prompt; the cache holds " +
                                                   std::to_string(PocketTtsConstants::kvCacheMaxLen));
        }
        spokenTexts.push_back(std::move(spoken));
        afterFrames.push_back(guess);
    }
    PocketTtsSynthesizer::SeededGenerator generator(seed ? *seed : std::random_device{}() * 0x100000000ull + std::random_device{}());
    const auto condStep = store->condStep();
    const auto flowlmStep = store->flowlmStep();
    const auto flowDecoder = store->flowDecoder();
    const auto mimiDecoder = store->mimiDecoder();
    const auto repo = store->repoDir();
    // The voice prompt comes first in every chunk's cache; its part is made once and shared.
    const auto voicePrefix = store->voicePrefix(voice, [&] { return PocketTtsSynthesizer::prefillVoice(voice, *condStep); });

    auto mimiState = PocketTtsSynthesizer::loadMimiInitialState(repo, &mimiDecoder->modelDescription());
    const MultiArray bos = floatArrayOfShape({PocketTtsConstants::latentDim}, constants->bosEmbedding.data());
    const auto generationStart = std::chrono::steady_clock::now();
    PocketTtsFrameDecoder audioDecoder(*mimiDecoder, mimiState);
    std::optional<int> eosStep;

    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        const std::string& spoken = spokenTexts[i];
        const int guess = afterFrames[i];
        logger.info("Chunk " + number + "/" + std::to_string(chunks.size()) + ": '" + spoken + "'");
        const auto& tokens = chunkTokens[i];
        const auto embeddings = embedTokens(tokens, constants->textEmbedTable);
        const auto prefillStart = std::chrono::steady_clock::now();
        auto cache = PocketTtsSynthesizer::prefillKVCache(voicePrefix, embeddings, *condStep);
        logger.info("Chunk " + number + " prefill: " + formatted("%.2f", secondsSince(prefillStart)) + "s (" +
                    std::to_string(tokens.size()) + " tokens)");
        const int budget = PocketTtsSynthesizer::estimateMaxFrames(chunks[i]);
        const int after = guess + PocketTtsConstants::extraFramesAfterDetection;
        std::vector<float> nans(PocketTtsConstants::latentDim, std::numeric_limits<float>::quiet_NaN());
        MultiArray sequence = floatArrayOfShape({1, 1, PocketTtsConstants::latentDim}, nans.data());
        eosStep.reset();
        for (int step = 0;; ++step) {
            // The cache has 512 positions for the prompt, the text and every frame: a chunk whose
            // end of speech never comes stops when they run out instead of writing past them.
            if (filledPositions(cache) >= PocketTtsConstants::kvCacheMaxLen) {
                logger.warning("Chunk " + number + " filled the key-value cache at step " + std::to_string(step) + ", ending it");
                break;
            }
            auto [transformerOutput, logit] = PocketTtsSynthesizer::runFlowLMStep(sequence, bos, cache, *flowlmStep);
            if (logit > PocketTtsConstants::eosThreshold && !eosStep) {
                eosStep = step;
                logger.info("Chunk " + number + " EOS at step " + std::to_string(step));
            }
            if (eosStep && step >= *eosStep + after) break;
            const auto latent = PocketTtsSynthesizer::sampleLatent(*transformerOutput, temperature, PocketTtsConstants::numLsdSteps,
                                                                   *flowDecoder, generator);
            sequence = floatArrayOfShape({1, 1, PocketTtsConstants::latentDim}, latent.data());
            audioDecoder.push(latent);
            if (step % 20 == 0) logger.info("Chunk " + number + " step " + std::to_string(step) + "...");
            if (step + 1 == budget) break;
        }
    }

    const auto frames = audioDecoder.finish();
    logger.info("Generated " + std::to_string(frames.size()) + " frames in " + formatted("%.2f", secondsSince(generationStart)) + "s");
    PocketTtsSynthesizer::SynthesisResult result;
    result.samples.reserve(frames.size() * PocketTtsConstants::samplesPerFrame);
    for (const auto& frame : frames) result.samples.insert(result.samples.end(), frame.begin(), frame.end());
    if (deEss) AudioPostProcessor::postProcess(result.samples, PocketTtsConstants::audioSampleRate, -3.0f, false);
    result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate);
    logger.info("Audio duration: " +
                formatted("%.2f", static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate) + "s");
    result.frameCount = static_cast<int>(frames.size());
    result.eosStep = eosStep;
    return result;
}

}  // namespace

void PocketTtsSynthesizer::withModelStore(const std::shared_ptr<PocketTtsModelStore>& store, const std::function<void()>& operation) {
    struct Restore {
        std::shared_ptr<PocketTtsModelStore> previous;
        ~Restore() { boundStore = std::move(previous); }
    } restore{boundStore};
    boundStore = store;
    operation();
}

std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::modelStoreContext() { return boundStore; }

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text, const std::string& voice,
                                                                       float temperature, std::optional<std::uint64_t> seed, bool deEss) {
    return run(text, voice, nullptr, temperature, seed, deEss);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                                       float temperature, std::optional<std::uint64_t> seed, bool deEss) {
    return run(text, std::nullopt, &voiceData, temperature, seed, deEss);
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCache() {
    KVCacheState state;
    for (int i = 0; i < PocketTtsConstants::kvCacheLayers; ++i) {
        auto cache = takeCacheBuffer();
        std::memset(cache->dataPointer(), 0, kCacheBytes);
        const float zero = 0.0f;
        state.caches.push_back(std::move(cache));
        state.positions.push_back(floatArrayOfShape({1}, &zero));
    }
    return state;
}

PocketTtsSynthesizer::MultiArray PocketTtsSynthesizer::conditioningArray(const float* values, int count) {
    return floatArrayOfShape({1, 1, count}, values);
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(const PocketTtsVoiceData& voice,
                                                                        const std::vector<const float*>& textEmbeddings,
                                                                        coreml::MLModel& model) {
    return prefillKVCache(prefillVoice(voice, model), textEmbeddings, model);
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillVoice(const PocketTtsVoiceData& voice, coreml::MLModel& model) {
    constexpr int dim = PocketTtsConstants::embeddingDim;
    if (voice.promptLength < 0 || voice.audioPrompt.size() < static_cast<std::size_t>(voice.promptLength) * dim) {
        throw PocketTTSError::processingFailed("Voice prompt holds fewer than " + std::to_string(voice.promptLength) + " frames");
    }
    KVCacheState state = emptyKVCache();
    for (int i = 0; i < voice.promptLength; ++i) {
        runCondStep(conditioningArray(voice.audioPrompt.data() + static_cast<std::size_t>(i) * dim, dim), state, model);
    }
    return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(const KVCacheState& voicePrefix,
                                                                        const std::vector<const float*>& textEmbeddings,
                                                                        coreml::MLModel& model) {
    constexpr int dim = PocketTtsConstants::embeddingDim;
    KVCacheState state = ownCopy(voicePrefix);
    for (const float* row : textEmbeddings) runCondStep(conditioningArray(row, dim), state, model);
    synthesizerLogger().info("KV cache prefilled to position " + formatted("%.0f", (*state.positions[0])[0]));
    return state;
}

void PocketTtsSynthesizer::runCondStep(const MultiArray& conditioning, KVCacheState& state, coreml::MLModel& model) {
    auto inputs = cacheInputs(state);
    inputs["conditioning"] = conditioning;
    const auto output = model.prediction(coreml::MLDictionaryFeatureProvider(inputs), cacheBackings(state));
    replaceCaches(*output, state, "cond_step", kCondPositionOutputs);
}

std::pair<PocketTtsSynthesizer::MultiArray, float> PocketTtsSynthesizer::runFlowLMStep(const MultiArray& sequence,
                                                                                       const MultiArray& bosEmbedding,
                                                                                       KVCacheState& state, coreml::MLModel& model) {
    auto inputs = cacheInputs(state);
    inputs["sequence"] = sequence;
    inputs["bos_emb"] = bosEmbedding;
    const auto output = model.prediction(coreml::MLDictionaryFeatureProvider(inputs), cacheBackings(state));
    auto transformerOutput = outputArray(*output, "input");
    if (!transformerOutput) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = outputArray(*output, "var_2582");
    if (!eos || eos->count() < 1) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    const float logit = static_cast<float>((*eos)[0]);
    replaceCaches(*output, state, "flowlm_step", kFlowPositionOutputs);
    return {std::move(transformerOutput), logit};
}

void PocketTtsSynthesizer::warmUp(coreml::MLModel& condStep, coreml::MLModel& flowlmStep, coreml::MLModel& flowDecoder,
                                  coreml::MLModel& mimiDecoder, const MimiState& mimiInitialState) {
    KVCacheState cache = emptyKVCache();
    // Released with `cache`, these leave the buffers of a voice prefix and of an utterance's cache
    // ready (releaseCacheBuffer), so neither the first voice nor the first text pays for fresh pages.
    const KVCacheState second = emptyKVCache();
    const std::vector<float> zeros(PocketTtsConstants::embeddingDim, 0.0f);
    runCondStep(conditioningArray(zeros.data(), PocketTtsConstants::embeddingDim), cache, condStep);
    const std::vector<float> nans(PocketTtsConstants::latentDim, std::numeric_limits<float>::quiet_NaN());
    const MultiArray bos = floatArrayOfShape({PocketTtsConstants::latentDim}, zeros.data());
    const auto [transformerOutput, logit] = runFlowLMStep(conditioningArray(nans.data(), PocketTtsConstants::latentDim), bos, cache,
                                                          flowlmStep);
    (void)logit;
    SeededGenerator generator(0);
    sampleLatent(*transformerOutput, PocketTtsConstants::temperature, PocketTtsConstants::numLsdSteps, flowDecoder, generator);
    PocketTtsFrameDecoder::warmUp(mimiDecoder, mimiInitialState);
}

PocketTtsSynthesizer::MultiArray PocketTtsSynthesizer::flowConditioningArray(const MLMultiArray& source, int count) {
    const auto values = floatArray(source, count);
    return floatArrayOfShape({1, count}, values.data());
}

std::vector<float> PocketTtsSynthesizer::runFlowDecoder(const MultiArray& transformerOutput, const std::vector<float>& latent, float s,
                                                        float t, coreml::MLModel& model) {
    const std::map<std::string, MultiArray> inputs = {{"transformer_out", transformerOutput},
                                                      {"latent", floatArrayOfShape({1, PocketTtsConstants::latentDim}, latent.data())},
                                                      {"s", floatArrayOfShape({1, 1}, &s)},
                                                      {"t", floatArrayOfShape({1, 1}, &t)}};
    const auto output = model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
    const auto names = output->featureNames();
    const auto velocity = names.empty() ? nullptr : outputArray(*output, *names.begin());
    if (!velocity) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
    return floatArray(*velocity, PocketTtsConstants::latentDim);
}

std::vector<float> PocketTtsSynthesizer::sampleLatent(const MLMultiArray& transformerOutput, float temperature, int lsdSteps,
                                                      coreml::MLModel& model, SeededGenerator& generator) {
    const float sigma = std::sqrt(temperature);
    std::vector<float> x(PocketTtsConstants::latentDim);
    for (float& value : x) {
        const float u1 = static_cast<float>(generator.next(16777217u)) * 0x1p-24f + 0x1p-149f;
        const float u2 = static_cast<float>(generator.next(16777217u)) * 0x1p-24f;
        value = sigma * std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831850f * u2);
    }
    const auto conditioning = flowConditioningArray(transformerOutput, PocketTtsConstants::transformerDim);
    const float dt = 1.0f / static_cast<float>(lsdSteps);
    // The decoder's products have one row each: on the pool every step would wait for workers
    // (preempted ones too, on a busy machine) for less work than the hand-off costs.
    compute::onCallingThread([&] {
        for (int k = 0; k < lsdSteps; ++k) {
            const auto velocity = runFlowDecoder(conditioning, x, static_cast<float>(k) * dt, static_cast<float>(k + 1) * dt, model);
            for (std::size_t j = 0; j < x.size(); ++j) x[j] += velocity[j] * dt;
        }
    });
    return x;
}

std::vector<float> PocketTtsSynthesizer::floatArray(const MLMultiArray& array, int count) {
    if (array.count() < count) {
        throw PocketTTSError::processingFailed("Model output holds " + std::to_string(array.count()) + " values, expected " +
                                               std::to_string(count));
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else {
        for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array[i]);
    }
    return values;
}

const std::vector<std::pair<std::string, std::string>>& PocketTtsSynthesizer::mimiStateOutputs() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"upsample_partial", "var_82"},          {"attn0_cache", "var_262"},
        {"attn0_offset", "var_840"},             {"attn0_end_offset", "new_end_offset_1"},
        {"attn1_cache", "var_479"},              {"attn1_offset", "var_843"},
        {"attn1_end_offset", "new_end_offset"},  {"conv0_prev", "var_607"},
        {"conv0_first", "conv0_first"},          {"convtr0_partial", "var_634"},
        {"res0_conv0_prev", "var_660"},          {"res0_conv0_first", "res0_conv0_first"},
        {"res0_conv1_prev", "res0_conv1_prev"},  {"res0_conv1_first", "res0_conv1_first"},
        {"convtr1_partial", "var_700"},          {"res1_conv0_prev", "var_726"},
        {"res1_conv0_first", "res1_conv0_first"}, {"res1_conv1_prev", "res1_conv1_prev"},
        {"res1_conv1_first", "res1_conv1_first"}, {"convtr2_partial", "var_766"},
        {"res2_conv0_prev", "var_792"},          {"res2_conv0_first", "res2_conv0_first"},
        {"res2_conv1_prev", "res2_conv1_prev"},  {"res2_conv1_first", "res2_conv1_first"},
        {"conv_final_prev", "var_824"},          {"conv_final_first", "conv_final_first"},
    };
    return table;
}

namespace {

// Whether an input declared as `constraint` takes an array of `shape`: fixed extents equal, open
// ones inside the declared ranges or among the enumerated shapes.
bool takesShape(const coreml::MLMultiArrayConstraint& constraint, const std::vector<std::int64_t>& shape) {
    if (shape.size() != constraint.shape.size()) return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (constraint.shape[k] >= 0 && constraint.shape[k] != shape[k] &&
            constraint.shapeConstraint.type == coreml::MLMultiArrayShapeConstraintType::unspecified) {
            return false;
        }
    }
    const auto& flexible = constraint.shapeConstraint;
    if (flexible.type == coreml::MLMultiArrayShapeConstraintType::range && flexible.sizeRangeForDimension.size() == shape.size()) {
        for (std::size_t k = 0; k < shape.size(); ++k) {
            const auto [lower, upper] = flexible.sizeRangeForDimension[k];
            if (shape[k] < lower || (upper >= 0 && shape[k] > upper)) return false;
        }
    } else if (flexible.type == coreml::MLMultiArrayShapeConstraintType::enumerated) {
        return std::find(flexible.enumeratedShapes.begin(), flexible.enumeratedShapes.end(), shape) != flexible.enumeratedShapes.end();
    }
    return true;
}

}  // namespace

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const std::filesystem::path& repoDirectory,
                                                                           const coreml::MLModelDescription* decoder) {
    const auto folder = repoDirectory / "constants_bin";
    const auto manifestFile = folder / "manifest.json";
    const auto manifest = foundation::JsonReading::readFile(manifestFile, {std::size_t{1} << 20, 16});
    const auto section = manifest.is_object() ? manifest.find("mimi_init_state") : manifest.end();
    if (!manifest.is_object() || section == manifest.end() || !section->is_object()) {
        throw PocketTTSError::processingFailed("Failed to parse mimi_init_state from manifest.json");
    }
    const auto refuse = [](const std::string& name, const std::string& why) {
        return PocketTTSError::processingFailed("Mimi state \"" + foundation::JsonReading::cut(name, 64) + "\" in manifest.json " + why);
    };
    MimiState state;
    for (const auto& [name, entry] : section->items()) {
        if (!entry.is_object()) continue;
        const auto shape = entry.find("shape");
        const auto size = entry.find("bytes");
        if (shape == entry.end() || !shape->is_array() || size == entry.end() || !size->is_number_integer()) continue;
        std::vector<std::int64_t> dims;
        bool integers = true;
        for (const auto& d : *shape) {
            if (!d.is_number_integer()) integers = false;
            else dims.push_back(d.get<std::int64_t>());
        }
        if (!integers) continue;
        // The state name becomes a file name: it must not lead out of the state folder, and a NUL
        // would end the name early when the file is opened.
        if (name.empty() || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name == "." || name == "..") {
            throw PocketTTSError::processingFailed("Failed to parse mimi_init_state from manifest.json");
        }
        // The manifest's numbers are checked before they size anything.
        std::int64_t count = 1;
        for (const auto d : dims) {
            if (d < 0) throw refuse(name, "has a negative dimension");
            if (d > 0 && count > maxMimiStateValues / d) count = maxMimiStateValues + 1;
            else count *= d;
        }
        if (count > maxMimiStateValues) throw refuse(name, "has more than " + std::to_string(maxMimiStateValues) + " values");
        if (decoder) {
            const auto input = decoder->inputDescriptionsByName.find(name);
            if (input == decoder->inputDescriptionsByName.end() || !input->second.multiArrayConstraint) {
                throw refuse(name, "is not an input of the decoder");
            }
            if (!takesShape(*input->second.multiArrayConstraint, dims)) {
                throw refuse(name, "has the shape " + nlohmann::json(dims).dump() + ", the decoder takes " +
                                       nlohmann::json(input->second.multiArrayConstraint->shape).dump());
            }
        }
        const std::int64_t declared = size->get<std::int64_t>();
        const bool reads = declared >= 1 && count > 0;
        const auto file = folder / "mimi_init_state" / (name + ".bin");
        if (reads) {
            if (declared > count * 4) {
                throw refuse(name, "states " + std::to_string(declared) + " bytes for " + std::to_string(count) + " values");
            }
            // A file that is missing or not a regular file is left to the reading, which names it.
            std::error_code error;
            if (std::filesystem::is_regular_file(file, error)) {
                const auto fileSize = std::filesystem::file_size(file, error);
                if (!error && fileSize < static_cast<std::uintmax_t>(declared)) {
                    throw PocketTTSError::processingFailed("Mimi state " + name + " in manifest.json does not match its file");
                }
            }
        }
        // The array starts out zeroed; a state without a file stays so.
        auto array = std::make_shared<MLMultiArray>(dims, MLMultiArrayDataType::float32);
        if (reads) {
            const auto data = PocketTtsConstantsLoader::readFile(file, 2 * static_cast<std::uint64_t>(count) * sizeof(float));
            const std::int64_t copied = declared - declared % 4;
            if (copied > static_cast<std::int64_t>(data.size())) {
                throw PocketTTSError::processingFailed("Mimi state " + name + " in manifest.json does not match its file");
            }
            std::memcpy(array->dataPointer(), data.data(), static_cast<std::size_t>(copied));
        }
        state[name] = std::move(array);
    }
    for (const char* offset : {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"}) {
        if (!state.count(offset)) {
            const float zero = 0.0f;
            state[offset] = floatArrayOfShape({1}, &zero);
        }
    }
    return state;
}

std::vector<float> PocketTtsSynthesizer::runMimiDecoder(const std::vector<float>& latent, MimiState& state, coreml::MLModel& model) {
    std::map<std::string, MultiArray> inputs = state;
    inputs.emplace("latent", floatArrayOfShape({1, PocketTtsConstants::latentDim}, latent.data()));
    // Each carried state takes its next value where it lies when the model declares the two with
    // its shape: the ring caches then change by the rows written, not by a copy in and out.
    coreml::MLPredictionOptions options;
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    for (const auto& [stateName, outputName] : mimiStateOutputs()) {
        const auto array = state.find(stateName);
        const auto declared = outputs.find(outputName);
        if (array == state.end() || !array->second || declared == outputs.end() || !declared->second.multiArrayConstraint) continue;
        if (array->second->dataType() == MLMultiArrayDataType::float32 && array->second->isContiguous() &&
            array->second->shape() == declared->second.multiArrayConstraint->shape) {
            options.outputBackings[outputName] = array->second;
        }
    }
    const auto output = model.prediction(coreml::MLDictionaryFeatureProvider(inputs), options);
    const auto audio = outputArray(*output, "var_821");
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    auto samples = floatArray(*audio, PocketTtsConstants::samplesPerFrame);
    for (const auto& [stateName, outputName] : mimiStateOutputs()) {
        auto next = outputArray(*output, outputName);
        if (!next) throw PocketTTSError::processingFailed("Missing Mimi state output: " + outputName + " (for " + stateName + ")");
        state[stateName] = std::move(next);
    }
    return samples;
}

}  // namespace sonaric

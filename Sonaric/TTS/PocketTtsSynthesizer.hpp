#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/PocketTtsSeededGenerator.hpp"
#include "Sonaric/TTS/PocketTtsVoiceData.hpp"
#include "Sonaric/TTS/SentencePieceTokenizer.hpp"

namespace sonaric {

/// Text to 24 kHz speech with the flow-matching synthesis models.
class PocketTtsModelStore;

/// Text to 24 kHz speech with the flow-matching synthesis models. Owns no models: a call reads
/// them from the model store bound with `withModelStore` on the calling thread.
class PocketTtsSynthesizer {
public:
    PocketTtsSynthesizer() = delete;

    using SeededGenerator = PocketTtsSeededGenerator;
    using MultiArray = std::shared_ptr<coreml::MLMultiArray>;
    using MimiState = std::map<std::string, MultiArray>;

    struct SynthesisResult {
        std::vector<std::uint8_t> audio;  ///< WAV bytes: 16-bit PCM mono 24000 Hz, peak-normalised
        std::vector<float> samples;       ///< before the WAV writer's scaling; after de-essing when asked
        int frameCount = 0;
        std::optional<int> eosStep;       ///< of the last chunk; absent when it ran to its frame budget
    };

    /// The transformer's memory for one chunk: per layer a [2, 1, 512, 16, 64] cache and a [1] position.
    struct KVCacheState {
        std::vector<MultiArray> caches;
        std::vector<MultiArray> positions;
    };

    /// Runs `operation` with `store` as the model-store context of synthesis calls made inside it
    /// on this thread; the previous binding comes back afterwards.
    static void withModelStore(const std::shared_ptr<PocketTtsModelStore>& store, const std::function<void()>& operation);
    static std::shared_ptr<PocketTtsModelStore> modelStoreContext();

    /// Speaks `text` with the built-in voice `voice`. Without a seed the system random source seeds the noise.
    static SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss);
    /// Speaks `text` with given voice data (a cloned voice).
    static SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss);

    // Model steps.
    static KVCacheState emptyKVCache();
    static KVCacheState prefillKVCache(const PocketTtsVoiceData& voice, const std::vector<const float*>& textEmbeddings,
                                       coreml::MLModel& model);
    /// The cache after the voice prompt alone: every chunk spoken with that voice starts from it.
    static KVCacheState prefillVoice(const PocketTtsVoiceData& voice, coreml::MLModel& model);
    /// Continues a voice's cache with a chunk's text; the same as prefilling voice and text from
    /// an empty cache. `voicePrefix` itself stays as it is: the text goes into a copy of its caches.
    static KVCacheState prefillKVCache(const KVCacheState& voicePrefix, const std::vector<const float*>& textEmbeddings,
                                       coreml::MLModel& model);
    /// The steps write the new row into the state's float32 cache arrays where they lie (a state
    /// shared with another must be copied first) and replace its positions.
    static void runCondStep(const MultiArray& conditioning, KVCacheState& state, coreml::MLModel& model);
    /// The transformer output and the end-of-speech logit.
    static std::pair<MultiArray, float> runFlowLMStep(const MultiArray& sequence, const MultiArray& bosEmbedding,
                                                      KVCacheState& state, coreml::MLModel& model);
    static MultiArray flowConditioningArray(const coreml::MLMultiArray& source, int count);
    static std::vector<float> runFlowDecoder(const MultiArray& transformerOutput, const std::vector<float>& latent, float s,
                                             float t, coreml::MLModel& model);
    static MultiArray conditioningArray(const float* values, int count);
    static std::vector<float> sampleLatent(const coreml::MLMultiArray& transformerOutput, float temperature, int lsdSteps,
                                           coreml::MLModel& model, SeededGenerator& generator);

    /// One throwaway pass through every step (a cache step and a frame from an empty cache, its
    /// latent, its audio from a copy of `mimiInitialState`): the one-off costs of each model's
    /// first prediction are paid when the models load rather than in an utterance's first audio.
    /// Nothing the caller holds is changed.
    static void warmUp(coreml::MLModel& condStep, coreml::MLModel& flowlmStep, coreml::MLModel& flowDecoder,
                       coreml::MLModel& mimiDecoder, const MimiState& mimiInitialState);

    // Mimi decoder.
    /// The initial decoder state of the repository's manifest. Every state's shape is checked
    /// before anything is allocated: against `decoder`'s declared input of that name when it is
    /// given (a state the decoder does not take is refused) and against `maxMimiStateValues`; and
    /// its stated byte count against the shape and its file.
    static MimiState loadMimiInitialState(const std::filesystem::path& repoDirectory,
                                          const coreml::MLModelDescription* decoder = nullptr);
    static constexpr std::int64_t maxMimiStateValues = std::int64_t{1} << 24;
    static std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, coreml::MLModel& model);
    static std::vector<float> floatArray(const coreml::MLMultiArray& array, int count);
    /// The carried states with the outputs that replace them, in order.
    static const std::vector<std::pair<std::string, std::string>>& mimiStateOutputs();

    // Text preparation: chunks of at most `maxTokens` tokens, cut at sentence ends, then clause
    // separators, then between words, and packed back together while they fit.
    static std::vector<std::string> chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitIntoSentences(const std::string& text);
    static std::vector<std::string> splitIntoClauses(const std::string& text);
    static std::vector<std::string> splitSentence(const std::string& sentence, const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitByWords(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens);
    /// A word cut between characters into runs of at most `maxTokens` tokens (a lone character
    /// over the limit is a run of its own).
    static std::vector<std::string> splitWordIntoRuns(const std::string& word, const SentencePieceTokenizer& tokenizer, int maxTokens);
    /// The chunks, except that a chunk whose text and frame budget would not fit the key-value
    /// cache after a voice prompt of `promptLength` frames has its words over `maxTokens` cut
    /// into runs and packed again. Other chunks, and words within the limit, stay whole.
    static std::vector<std::string> fitChunksToCache(const std::vector<std::string>& chunks, const SentencePieceTokenizer& tokenizer,
                                                     int maxTokens, int promptLength);
    /// The chunk as it is spoken, and the frames to allow after end of speech (3 for short texts, 1).
    static std::pair<std::string, int> normalizeText(const std::string& text);
    /// The frame budget of a chunk: (words + 2) × 12.5, truncated.
    static int estimateMaxFrames(const std::string& chunk);
    /// The lower-case words after which a period does not end a sentence.
    static const std::vector<std::string>& abbreviations();
};

}  // namespace sonaric

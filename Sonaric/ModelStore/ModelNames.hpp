#pragma once

#include "Sonaric/Diarizer/SortformerConfig.hpp"
#include "Sonaric/ModelStore/Repo.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>

/// File names of the toolkit's models, one namespace per model family. "File" names are the
/// compiled-model folders ("Encoder.mlmodelc") or companion files inside a repository's local
/// folder; the plain names are the same without the ".mlmodelc" extension. `requiredModels()`
/// is what a repository must hold to count as present in the cache.
namespace sonaric::ModelNames {

namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation";
inline const std::string embedding = "wespeaker_v2";
inline const std::string segmentationFile = "pyannote_segmentation.mlmodelc";
inline const std::string embeddingFile = "wespeaker_v2.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline const std::string segmentation = "Segmentation";
inline const std::string fbank = "FBank";
inline const std::string embedding = "Embedding";
inline const std::string pldaRho = "PldaRho";
inline const std::string segmentationFile = "Segmentation.mlmodelc";
inline const std::string fbankFile = "FBank.mlmodelc";
inline const std::string embeddingFile = "Embedding.mlmodelc";
inline const std::string pldaRhoFile = "PldaRho.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace OfflineDiarizer

namespace ASR {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoder";
inline const std::string joint = "JointDecision";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoderFile = "Encoder.mlmodelc";
inline const std::string decoderFile = "Decoder.mlmodelc";
inline const std::string jointFile = "JointDecision.mlmodelc";
inline const std::string vocabularyFile = "parakeet_vocab.json";
/// The four models and the vocabulary: the recogniser cannot run without the vocabulary, so a
/// cache that lacks it must not count as complete (it would never be fetched otherwise).
const std::set<std::string>& requiredModels();
}  // namespace ASR

namespace CTC {
inline const std::string melSpectrogram = "MelSpectrogram";
inline const std::string audioEncoder = "AudioEncoder";
inline const std::string melSpectrogramFile = "MelSpectrogram.mlmodelc";
inline const std::string audioEncoderFile = "AudioEncoder.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace CTC

namespace VAD {
inline const std::string sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline const std::string sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline const std::string encoder = "streaming_encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint_decision";
inline const std::string encoderFile = "streaming_encoder.mlmodelc";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string jointFile = "joint_decision.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace ParakeetEOU

namespace Qwen3ASR {
inline const std::string audioEncoderFile = "qwen3_asr_audio_encoder.mlmodelc";
inline const std::string embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline const std::string decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline const std::string decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline const std::string embeddingsFile = "qwen3_asr_embeddings.bin";
inline const std::string lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline const std::string decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline const std::string decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace Qwen3ASR

namespace PocketTTS {
inline const std::string condStep = "cond_step";
inline const std::string flowlmStep = "flowlm_step";
inline const std::string flowDecoder = "flow_decoder";
inline const std::string mimiDecoder = "mimi_decoder_v2";
inline const std::string mimiEncoder = "mimi_encoder";
inline const std::string condStepFile = "cond_step.mlmodelc";
inline const std::string flowlmStepFile = "flowlm_step.mlmodelc";
inline const std::string flowDecoderFile = "flow_decoder.mlmodelc";
inline const std::string mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
inline const std::string mimiEncoderFile = "mimi_encoder.mlmodelc";
inline const std::string constantsDirectory = "constants_bin";
/// Without the encoder, which speech synthesis fetches on its own.
const std::set<std::string>& requiredModels();
}  // namespace PocketTTS

namespace Sortformer {
/// One model file per streaming geometry.
enum class Variant { default_, nvidiaLowLatency, nvidiaHighLatency };

const std::array<Variant, 3>& allVariants();
/// "SortformerV2", "SortformerNvidiaLowV2", "SortformerNvidiaHighV2".
std::string name(Variant variant);
/// The name followed by ".mlmodelc".
std::string fileName(Variant variant);
/// The configuration preset the variant's model was built for.
const SortformerConfig& config(Variant variant);
/// Whether the variant's model runs `config` (see SortformerConfig::isCompatible).
bool isCompatible(Variant variant, const SortformerConfig& config);
/// The file of the first variant, in declaration order, that runs `config`, or nothing.
std::optional<std::string> modelFile(const SortformerConfig& config);

inline constexpr Variant defaultVariant = Variant::default_;
inline const std::string defaultModelFile = "SortformerV2.mlmodelc";
/// The files of all variants.
const std::set<std::string>& requiredModels();
}  // namespace Sortformer

namespace TTS {
enum class Variant { fiveSecond, fifteenSecond };

const std::array<Variant, 2>& allVariants();
/// "kokoro_21_5s.mlmodelc" or "kokoro_21_15s.mlmodelc".
std::string fileName(Variant variant);
/// 5 or 15.
int maxDurationSeconds(Variant variant);

inline constexpr Variant defaultVariant = Variant::fifteenSecond;
inline const std::string defaultModelFile = "kokoro_21_15s.mlmodelc";
/// The files of both variants.
const std::set<std::string>& requiredModels();
}  // namespace TTS

/// What `repo` must hold to count as present. `variant` matters only for Repo::diarizer, where
/// exactly "offline" selects the offline diarizer's models.
const std::set<std::string>& getRequiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

}  // namespace sonaric::ModelNames

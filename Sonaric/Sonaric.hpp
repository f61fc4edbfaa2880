#pragma once

// The toolkit's front door: one include for an application that uses Sonaric. It lists the
// public headers of every subsystem; the inner workings (decoder states, model runners, clustering
// stages, file-format readers) stay out of it. A subsystem that lands adds its public headers
// here, in its own group, or names a header as internal in tools/layering/check-front-door.py,
// whose test fails on a header that is neither.

// Model store: repositories, their required files, downloads into the cache.
#include "Sonaric/ModelStore/AssetDownloader.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/HubAddress.hpp"
#include "Sonaric/ModelStore/HuggingFaceDownloadError.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "Sonaric/ModelStore/Repo.hpp"

// Audio: conversion to 16 kHz mono, sample sources, streams, WAV.
#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Audio/AudioConverterError.hpp"
#include "Sonaric/Audio/AudioStream.hpp"
#include "Sonaric/Audio/AudioStreamChunkingStrategy.hpp"
#include "Sonaric/Audio/AudioStreamError.hpp"
#include "Sonaric/Audio/AudioStreamStartupStrategy.hpp"
#include "Sonaric/Audio/AudioWAV.hpp"
#include "Sonaric/Audio/DiskBackedAudioSampleSource.hpp"
#include "Sonaric/Audio/StreamingAudioError.hpp"
#include "Sonaric/Audio/StreamingAudioSampleSource.hpp"
#include "Sonaric/Audio/StreamingAudioSourceFactory.hpp"

// Features: the NeMo and Whisper log-mel front-ends.
#include "Sonaric/Features/NeMoMelSpectrogram.hpp"
#include "Sonaric/Features/WhisperMelSpectrogram.hpp"

// Core ML support: aligned and zero-copy arrays, feature providers, the array cache.
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"
#include "Sonaric/CoreMLSupport/ANEOptimizer.hpp"
#include "Sonaric/CoreMLSupport/MLArrayCache.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyFeatureProvider.hpp"

// Diagnostics: logging, metrics, system information, progress.
#include "Sonaric/Diagnostics/ASRPerformanceMetrics.hpp"
#include "Sonaric/Diagnostics/AggregatedMetrics.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diagnostics/PerformanceMonitor.hpp"
#include "Sonaric/Diagnostics/ProgressEmitter.hpp"
#include "Sonaric/Diagnostics/SystemInfo.hpp"
#include "Sonaric/Diagnostics/SystemInfoReporter.hpp"

// Support.
#include "Sonaric/Support/AsyncStream.hpp"
#include "Sonaric/Support/StringUtils.hpp"

// Parakeet recognition: the offline manager, and the one-window recogniser that also serves
// streaming windows.
#include "Sonaric/ASR/ASRConfig.hpp"
#include "Sonaric/ASR/ASRConstants.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/ASRResult.hpp"
#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/ASR/AsrModelVersion.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"
#include "Sonaric/ASR/AudioSource.hpp"
#include "Sonaric/ASR/StreamingChunkRecognizer.hpp"
#include "Sonaric/ASR/StreamingChunkResult.hpp"
#include "Sonaric/ASR/TdtConfig.hpp"
#include "Sonaric/ASR/TokenTiming.hpp"
#include "Sonaric/ASR/VocabularyBoosting.hpp"
#include "Sonaric/ASR/WindowRecognizer.hpp"

// Speaker diarization: the online pyannote diarizer with its speaker database, and Sortformer.
#include "Sonaric/Diarizer/AudioValidationResult.hpp"
#include "Sonaric/Diarizer/CoreMLDiarizer.hpp"
#include "Sonaric/Diarizer/DiarizationResult.hpp"
#include "Sonaric/Diarizer/DiarizerConfig.hpp"
#include "Sonaric/Diarizer/DiarizerError.hpp"
#include "Sonaric/Diarizer/DiarizerManager.hpp"
#include "Sonaric/Diarizer/DiarizerModels.hpp"
#include "Sonaric/Diarizer/ModelPaths.hpp"
#include "Sonaric/Diarizer/PipelineTimings.hpp"
#include "Sonaric/Diarizer/RawEmbedding.hpp"
#include "Sonaric/Diarizer/SendableSpeaker.hpp"
#include "Sonaric/Diarizer/SortformerChunkResult.hpp"
#include "Sonaric/Diarizer/SortformerConfig.hpp"
#include "Sonaric/Diarizer/SortformerDiarizer.hpp"
#include "Sonaric/Diarizer/SortformerError.hpp"
#include "Sonaric/Diarizer/SortformerModels.hpp"
#include "Sonaric/Diarizer/SortformerPostProcessingConfig.hpp"
#include "Sonaric/Diarizer/SortformerSegment.hpp"
#include "Sonaric/Diarizer/SortformerTimeline.hpp"
#include "Sonaric/Diarizer/Speaker.hpp"
#include "Sonaric/Diarizer/SpeakerDatabaseStatistics.hpp"
#include "Sonaric/Diarizer/SpeakerInitializationMode.hpp"
#include "Sonaric/Diarizer/SpeakerManager.hpp"
#include "Sonaric/Diarizer/TimedSpeakerSegment.hpp"

// Speech synthesis: text to 24 kHz speech with built-in and cloned voices.
#include "Sonaric/TTS/AudioPostProcessor.hpp"
#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTtsConstantsBundle.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTtsManager.hpp"
#include "Sonaric/TTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTtsResourceDownloader.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"
#include "Sonaric/TTS/PocketTtsVoiceData.hpp"
#include "Sonaric/TTS/SentencePieceTokenizer.hpp"

// Offline speaker diarization.
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerManager.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerModels.hpp"
#include "Sonaric/OfflineDiarizer/SegmentationOutput.hpp"
#include "Sonaric/OfflineDiarizer/VBxOutput.hpp"

// Vocabulary boosting and CTC keyword spotting.
#include "Sonaric/Vocabulary/BKTree.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyTerm.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

// Qwen3 recognition: offline and streaming.
#include "Sonaric/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonaric/Qwen3/Qwen3AsrError.hpp"
#include "Sonaric/Qwen3/Qwen3AsrManager.hpp"
#include "Sonaric/Qwen3/Qwen3AsrModels.hpp"
#include "Sonaric/Qwen3/Qwen3StreamingConfig.hpp"
#include "Sonaric/Qwen3/Qwen3StreamingManager.hpp"
#include "Sonaric/Qwen3/Qwen3StreamingResult.hpp"
#include "Sonaric/Qwen3/Qwen3Transcription.hpp"

// Voice activity detection: whole recordings into speech segments, and streaming events.
#include "Sonaric/VAD/VadConfig.hpp"
#include "Sonaric/VAD/VadError.hpp"
#include "Sonaric/VAD/VadManager.hpp"
#include "Sonaric/VAD/VadResult.hpp"
#include "Sonaric/VAD/VadSegment.hpp"
#include "Sonaric/VAD/VadSegmentationConfig.hpp"
#include "Sonaric/VAD/VadState.hpp"
#include "Sonaric/VAD/VadStreamEvent.hpp"
#include "Sonaric/VAD/VadStreamResult.hpp"
#include "Sonaric/VAD/VadStreamState.hpp"

// Streaming recognition: the sliding-window Parakeet manager (one source or several) and the
// end-of-utterance manager.
#include "Sonaric/Streaming/StreamingAsrConfig.hpp"
#include "Sonaric/Streaming/StreamingAsrError.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/Streaming/StreamingAsrSession.hpp"
#include "Sonaric/Streaming/StreamingChunkSize.hpp"
#include "Sonaric/Streaming/StreamingEouAsrManager.hpp"
#include "Sonaric/Streaming/StreamingTranscriptionUpdate.hpp"

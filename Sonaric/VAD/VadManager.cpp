#include "Sonaric/VAD/VadManager.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/VAD/SpeechEventDetector.hpp"
#include "Sonaric/VAD/SpeechSegmenter.hpp"
#include "Sonaric/VAD/VadError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace sonaric {

namespace fs = std::filesystem;

namespace {

const std::string kAudioInput = "audio_input";
const std::string kHiddenInput = "hidden_state";
const std::string kCellInput = "cell_state";
const std::string kProbabilityOutput = "vad_output";
const std::string kHiddenOutput = "new_hidden_state";
const std::string kCellOutput = "new_cell_state";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The exact name first; failing that the first feature, in name order, whose lower-case name
// contains the lower-case `name` (exported models sometimes suffix their outputs). Name order
// keeps the choice the same from run to run when several names match.
std::shared_ptr<coreml::MLMultiArray> findOutput(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    if (auto value = outputs.featureValue(name); value && value->multiArrayValue()) return value->multiArrayValue();
    const std::string wanted = lowercased(name);
    for (const auto& featureName : outputs.featureNames()) {
        if (lowercased(featureName).find(wanted) == std::string::npos) continue;
        auto value = outputs.featureValue(featureName);
        return value ? value->multiArrayValue() : nullptr;
    }
    return nullptr;
}

std::vector<float> readState(const coreml::MLMultiArray& array, const char* what) {
    if (array.count() < static_cast<std::int64_t>(VadState::stateLength)) {
        throw VadError::modelProcessingFailed(std::string(what) + " output has " + std::to_string(array.count()) +
                                              " values, expected " + std::to_string(VadState::stateLength));
    }
    std::vector<float> values(VadState::stateLength);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(array[static_cast<std::int64_t>(i)]);
    return values;
}

// Copies the first min(source, destination) values into a zero-filled float32 array.
void fillArray(coreml::MLMultiArray& array, std::int64_t offset, std::span<const float> values, std::int64_t limit) {
    if (array.dataType() != coreml::MLMultiArrayDataType::float32) return;
    auto* data = static_cast<float*>(array.dataPointer());
    const auto count = std::min<std::int64_t>({static_cast<std::int64_t>(values.size()), array.count() - offset, limit});
    if (count > 0) std::copy_n(values.begin(), count, data + offset);
}

}  // namespace

VadManager::VadManager(const VadConfig& config) : config_(config) { loadTimed(std::nullopt); }

VadManager::VadManager(const VadConfig& config, const fs::path& modelDirectory) : config_(config) {
    loadTimed(modelDirectory);
}

VadManager::VadManager(const VadConfig& config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

void VadManager::loadTimed(const std::optional<fs::path>& baseDirectory) {
    const auto start = std::chrono::steady_clock::now();
    loadModel(baseDirectory);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(start));
    logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
}

fs::path VadManager::defaultBaseDirectory() { return foundation::FileLocations::applicationSupport() / "Sonaric"; }

void VadManager::loadModel(const std::optional<fs::path>& baseDirectory) {
    const fs::path modelsFolder = baseDirectory.value_or(defaultBaseDirectory()) / "Models";
    // The store deletes and fetches the repository again once when a cached model is damaged.
    const auto models = DownloadUtils::loadModelsWithAutoRecovery(Repo::vad, {ModelNames::VAD::sileroVadFile},
                                                                  modelsFolder, config_.computeUnits);
    const auto found = models.find(ModelNames::VAD::sileroVadFile);
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return vadModel_ != nullptr;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return processLocked(samples);
}

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    const auto samples = audioConverter_.resampleAudioFile(audioFile);
    return process(std::span<const float>(samples));
}

std::vector<VadResult> VadManager::process(const audio::AudioPCMBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return process(std::span<const float>(samples));
}

std::vector<VadResult> VadManager::processLocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const auto length = std::min<std::size_t>(chunkSize, samples.size() - offset);
        results.push_back(processChunkLocked(samples.subspan(offset, length), state));
        state = results.back().outputState;
    }
    return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& state) {
    std::lock_guard lock(mutex_);
    return processChunkLocked(chunk, state);
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& state) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    const VadState current = state.value_or(VadState::initial());

    std::vector<float> fitted(chunkSize, chunk.empty() ? 0.0f : chunk.back());
    std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), chunkSize), fitted.begin());
    // One bad sample would poison the recurrent state of every chunk after it.
    if (!std::all_of(fitted.begin(), fitted.end(), [](float v) { return std::isfinite(v); })) {
        logger_.error("Model processing failed: audio holds a sample that is not a finite number");
        throw VadError::modelProcessingFailed("audio holds a sample that is not a finite number");
    }

    StepOutput output;
    try {
        output = modelStep(fitted, current);
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }

    VadResult result;
    result.probability = output.probability;
    result.isVoiceActive = output.probability >= config_.defaultThreshold;
    result.outputState = {std::move(output.hiddenState), std::move(output.cellState),
                          std::vector<float>(fitted.end() - VadState::contextLength, fitted.end())};
    result.processingTime = secondsSince(start);
    return result;
}

VadManager::StepOutput VadManager::modelStep(std::span<const float> fittedChunk, const VadState& state) {
    using coreml::MLMultiArrayDataType;
    constexpr auto stateSize = static_cast<std::int64_t>(VadState::stateLength);
    constexpr auto contextSize = static_cast<std::int64_t>(VadState::contextLength);
    auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputSize}, MLMultiArrayDataType::float32);
    auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, stateSize}, MLMultiArrayDataType::float32);
    auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateSize}, MLMultiArrayDataType::float32);

    audio->fill(0.0);
    fillArray(*audio, 0, state.context, contextSize);
    fillArray(*audio, contextSize, fittedChunk, chunkSize);
    hidden->fill(0.0);
    fillArray(*hidden, 0, state.hiddenState, stateSize);
    cell->fill(0.0);
    fillArray(*cell, 0, state.cellState, stateSize);

    const coreml::MLDictionaryFeatureProvider inputs(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{kAudioInput, audio}, {kHiddenInput, hidden}, {kCellInput, cell}});
    const auto outputs = vadModel_->prediction(inputs);

    const auto probability = findOutput(*outputs, kProbabilityOutput);
    if (!probability) {
        logger_.error("No vad output found");
        throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto newHidden = findOutput(*outputs, kHiddenOutput);
    if (!newHidden) {
        logger_.error("No new hidden state output found");
        throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto newCell = findOutput(*outputs, kCellOutput);
    if (!newCell) {
        logger_.error("No new cell state output found");
        throw VadError::modelProcessingFailed("No new cell state output");
    }
    if (probability->count() < 1) throw VadError::modelProcessingFailed("VAD output is empty");
    StepOutput output;
    output.probability = static_cast<float>((*probability)[0]);
    if (!std::isfinite(output.probability)) throw VadError::modelProcessingFailed("VAD output is not a finite number");
    output.hiddenState = readState(*newHidden, "new hidden state");
    output.cellState = readState(*newCell, "new cell state");
    return output;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    config.validate();
    const auto results = process(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);
    return SpeechSegmenter::segments(probabilities, totalSamples, config, config.thresholds(config_.defaultThreshold));
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const auto n = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const auto& segment : segmentSpeech(samples, config)) {
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(SpeechSegmenter::sampleRate), 0, n);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(SpeechSegmenter::sampleRate), start, n);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

VadStreamState VadManager::makeStreamState() const { return {VadState::initial(), false, std::nullopt, 0}; }

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  std::int64_t timeResolution) {
    config.validate();
    const VadResult result = processChunk(chunk, state.modelState);
    return SpeechEventDetector::step(state, result, static_cast<std::int64_t>(chunk.size()), config,
                                     config.thresholds(config_.defaultThreshold), returnSeconds, timeResolution);
}

}  // namespace sonaric

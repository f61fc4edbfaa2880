// qwen3_bench [FOLDER]: writes a full-size Qwen3-ASR-0.6B-shaped model folder with random weights
// (once; FOLDER defaults to qwen3-bench-models in the working folder), then reports the load
// time, prefill tokens per second, milliseconds per generated token, the time to transcribe
// 10 s of audio and the peak resident memory, as JSON.

#include "Qwen3ModelWriter.hpp"
#include "bench/support/BenchClock.hpp"
#include "bench/support/SpeechLikeAudio.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Qwen3/Qwen3AsrManager.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace benchsupport;

namespace {

std::shared_ptr<coreml::MLMultiArray> zeros(std::vector<std::int64_t> shape) {
    auto a = std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::float32);
    a->fill(0.0);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : "qwen3-bench-models";
    nlohmann::json out;
    if (!std::filesystem::exists(folder / "vocab.json")) {
        const auto start = Clock::now();
        out["parameters"] = writeQwen3ModelFolder(folder.string());
        out["writeSeconds"] = seconds(start);
    }
    const auto loadStart = Clock::now();
    auto models = sonaric::Qwen3AsrModels::load(folder, coreml::MLComputeUnits::cpuOnly);
    out["loadSeconds"] = seconds(loadStart);

    // Prefill of the prompt that 10 s of audio makes (130 feature rows + 15 ids), then steps.
    const std::int64_t prompt = 145, steps = 16;
    sonaric::Qwen3RoPE rope;
    auto state = models.decoderStateful->newState();
    auto hidden = zeros({1, prompt, 1024});
    auto cos = zeros({1, prompt, 128}), sin = zeros({1, prompt, 128});
    auto mask = zeros({1, 1, prompt, prompt});
    auto prefillStart = Clock::now();
    models.decoderStateful->prediction(coreml::MLDictionaryFeatureProvider({{"hidden_states", hidden}, {"position_cos", cos},
                                                                            {"position_sin", sin}, {"attention_mask", mask}}),
                                       *state);
    const double prefill = seconds(prefillStart);
    out["prefillTokensPerSecond"] = static_cast<double>(prompt) / prefill;
    auto stepHidden = zeros({1, 1, 1024}), stepCos = zeros({1, 1, 128}), stepSin = zeros({1, 1, 128});
    const auto decodeStart = Clock::now();
    for (std::int64_t k = 0; k < steps; ++k) {
        models.embeddingWeights->copyEmbedding(k, static_cast<float*>(stepHidden->dataPointer()));
        rope.fill(prompt + k, static_cast<float*>(stepCos->dataPointer()), static_cast<float*>(stepSin->dataPointer()));
        models.decoderStateful->prediction(
            coreml::MLDictionaryFeatureProvider({{"hidden_states", stepHidden}, {"position_cos", stepCos},
                                                 {"position_sin", stepSin}, {"attention_mask", zeros({1, 1, 1, prompt + k + 1})}}),
            *state);
    }
    out["decodeMillisecondsPerToken"] = seconds(decodeStart) / static_cast<double>(steps) * 1000.0;

    // 10 s of audio end to end, generation capped at 32 tokens.
    sonaric::Qwen3AsrManager manager;
    manager.setModels(models);
    const auto audio = speechLikeAudio(10.0);
    const auto result = manager.transcribeDetailed(audio, std::nullopt, 32);
    out["transcribe10s"] = {{"seconds", result.totalSeconds}, {"encoderSeconds", result.audioSeconds},
                            {"generateSeconds", result.generateSeconds}, {"generatedTokens", result.tokenIds.size()},
                            {"promptLength", result.promptLength}};
    out["peakMemoryGB"] = peakMemoryGB();
    out["loadAverage"] = benchsupport::loadAverage();
    std::cout << out.dump(1) << "\n";
}

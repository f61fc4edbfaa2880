// The error reduced precision brings into a long run, where it compounds through a model's cache.
//
//   precision-long-runs qwen3|sortformer|whisper FIXTURES --write FILE
//   precision-long-runs qwen3|sortformer|whisper FIXTURES --against FILE
//
// Runs one fixture model (FIXTURES is tests/fixtures) over a long input whose values do not
// depend on the model's outputs, so that both product paths see the same inputs:
//   qwen3       the stateful Qwen3 decoder: a 16-row prefill, then one step per cache position
//               up to its 512, each step's hidden state noise (a fixed seed); every step's logits;
//   sortformer  the streaming Sortformer diarizer (default preset) over 10 minutes of a fixed
//               synthetic recording fed in pieces of 1 s; every frame's speaker probabilities;
//   whisper     the Whisper decoder (tiny-80-f16) on the encoder output of 20 s of noise: a prompt
//               of the most earlier text a window takes (one prefill), then one step per
//               position up to the end of its context; the prompt's last and every step's logits.
// --write stores the outputs (raw floats); --against compares this run's with a stored one and
// prints one JSON object: the largest absolute difference over the first, middle and last
// quarter of the run, and over all of it, the largest reference value, the rows whose largest
// value moved to another place, and the widest reference gap between the two places' values.
// Run once with MURMLY_COMPUTE_FP32=1 and --write, then with MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1
// and --against.

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Diarizer/SortformerConfig.hpp"
#include "Sonaric/Diarizer/SortformerDiarizer.hpp"
#include "Sonaric/Diarizer/SortformerModels.hpp"
#include "Sonaric/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonaric/Qwen3/Qwen3RoPE.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Whisper/MelSpectrogram.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Platform/Whisper/Transcriber.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::shared_ptr<coreml::MLMultiArray> floatArray(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    auto array = std::make_shared<coreml::MLMultiArray>(shape, coreml::MLMultiArrayDataType::float32);
    array->copyFrom(values.data());
    return array;
}

std::vector<float> readArray(const coreml::MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    array.copyTo(values.data());
    return values;
}

// Rows of outputs, one per step or frame.
struct Run {
    std::size_t width = 0;
    std::vector<float> values;
};

Run qwen3(const fs::path& fixtures) {
    using Config = sonaric::Qwen3AsrConfig;
    auto decoder = coreml::MLModel::load(fixtures / "qwen3" / "qwen3_asr_decoder_stateful.mlmodelc");
    auto state = decoder->newState();
    const sonaric::Qwen3RoPE rope;
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto noise = [&](std::size_t count) {
        std::vector<float> v(count);
        for (float& x : v) x = normal(random);
        return v;
    };
    Run run;
    run.width = static_cast<std::size_t>(Config::vocabSize);
    auto step = [&](std::int64_t position, std::int64_t rows) {
        const auto [cos, sin] = rope.computeRange(position, rows);
        std::vector<float> mask(static_cast<std::size_t>(rows * (position + rows)), 0.0f);
        for (std::int64_t i = 0; i < rows; ++i)
            for (std::int64_t j = position + i + 1; j < position + rows; ++j) mask[static_cast<std::size_t>(i * (position + rows) + j)] = -1e9f;
        const coreml::MLDictionaryFeatureProvider input(
            {{"hidden_states", floatArray({1, rows, Config::hiddenSize}, noise(static_cast<std::size_t>(rows * Config::hiddenSize)))},
             {"position_cos", floatArray({1, rows, Config::headDim}, cos)},
             {"position_sin", floatArray({1, rows, Config::headDim}, sin)},
             {"attention_mask", floatArray({1, 1, rows, position + rows}, mask)}});
        const auto output = decoder->prediction(input, *state);
        const auto value = output->featureValue("logits");
        if (!value || !value->multiArrayValue()) throw std::runtime_error("the decoder gave no logits");
        const auto logits = readArray(*value->multiArrayValue());
        // The last row's logits (a prefill gives every row's or the last one's, by model).
        run.values.insert(run.values.end(), logits.end() - static_cast<std::ptrdiff_t>(run.width), logits.end());
    };
    constexpr std::int64_t kPrefill = 16;
    step(0, kPrefill);
    for (std::int64_t position = kPrefill; position < Config::maxCacheLength; ++position) step(position, 1);
    return run;
}

Run sortformer(const fs::path& fixtures) {
    const auto config = sonaric::SortformerConfig::defaults();
    sonaric::SortformerDiarizer diarizer(config);
    diarizer.initialize(sonaric::SortformerModels(
        config, coreml::MLModel::load(fixtures / "sortformer" / "SortformerV2.mlmodelc"), 0.0));
    Run run;
    run.width = 4;
    // Ten minutes: two alternating voices of tones and noise, a pause now and then.
    constexpr int kRate = 16000;
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> second(kRate);
    for (int s = 0; s < 600; ++s) {
        const int voice = (s / 7) % 3;
        for (int i = 0; i < kRate; ++i) {
            const double t = static_cast<double>(s * kRate + i) / kRate;
            const double pitch = voice == 0 ? 140.0 : voice == 1 ? 230.0 : 0.0;
            second[static_cast<std::size_t>(i)] =
                static_cast<float>((pitch > 0 ? 0.3 * std::sin(2 * M_PI * pitch * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) : 0.0) +
                                   0.02 * normal(random));
        }
        if (const auto result = diarizer.processSamples(second)) {
            run.values.insert(run.values.end(), result->speakerPredictions.begin(), result->speakerPredictions.end());
        }
    }
    return run;
}

Run whisperDecoder(const fs::path& fixtures) {
    auto model = whisper::Model::load(fixtures / "whisper" / "tiny-80-f16.bin");
    whisper::Transcriber transcriber(*model);
    transcriber.prepare(2);
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> audio(16000 * 20);
    for (float& v : audio) v = normal(random);
    compute::ThreadPool pool(2);
    const auto mel = whisper::MelSpectrogram::compute(audio.data(), audio.size(), model->melFilters(), model->hparams().nMels, pool);
    const auto window = mel.window(0);
    transcriber.encoder().run(window.data());
    auto& decoder = transcriber.decoder();
    decoder.setEncoderOutput(transcriber.encoder().output());
    const auto& v = model->vocabulary();
    const int context = model->hparams().nTextCtx / 2 - 1;
    std::vector<int> prompt{v.startOfPrevious()};
    for (int i = 0; i < context; ++i) prompt.push_back(static_cast<int>(random() % static_cast<unsigned>(v.eot())));
    for (int t : {v.sot(), v.languageToken(0), v.transcribe()}) prompt.push_back(t);
    auto cache = decoder.emptyCache();
    Run run;
    run.width = static_cast<std::size_t>(model->hparams().nVocab);
    std::vector<float> logits;
    if (!decoder.forward(prompt.data(), static_cast<int>(prompt.size()), cache, {static_cast<int>(prompt.size()) - 1}, logits)) {
        throw std::runtime_error("the prompt does not fit");
    }
    run.values.insert(run.values.end(), logits.begin(), logits.end());
    while (cache.length < model->hparams().nTextCtx) {
        const int token = static_cast<int>(random() % static_cast<unsigned>(v.eot()));
        if (!decoder.forward(&token, 1, cache, {0}, logits)) throw std::runtime_error("a step failed");
        run.values.insert(run.values.end(), logits.begin(), logits.end());
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::string(argv[3]) != "--write" && std::string(argv[3]) != "--against")) {
        std::cerr << "usage: precision-long-runs qwen3|sortformer|whisper FIXTURES --write FILE | --against FILE\n";
        return 2;
    }
    const std::string family = argv[1];
    const fs::path fixtures = argv[2];
    const fs::path file = argv[4];
    Run run;
    try {
        if (family == "qwen3") {
            run = qwen3(fixtures);
        } else if (family == "whisper") {
            run = whisperDecoder(fixtures);
        } else if (family == "sortformer") {
            run = sortformer(fixtures);
        } else {
            std::cerr << "unknown family " << family << "\n";
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    if (std::string(argv[3]) == "--write") {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(run.values.data()), static_cast<std::streamsize>(run.values.size() * sizeof(float)));
        return out ? 0 : 1;
    }
    std::vector<float> reference(run.values.size());
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(reference.data()), static_cast<std::streamsize>(reference.size() * sizeof(float)));
    if (!in || in.peek() != std::ifstream::traits_type::eof()) {
        std::cerr << "the stored run has another length\n";
        return 1;
    }
    const std::size_t rows = run.values.size() / run.width;
    double quarter[4] = {0, 0, 0, 0};
    double largest = 0.0;
    int argmaxChanges = 0;
    double changedMargin = 0.0;  // reference: the largest gap between its choice and ours
    for (std::size_t r = 0; r < rows; ++r) {
        const float* a = run.values.data() + r * run.width;
        const float* b = reference.data() + r * run.width;
        double worst = 0.0;
        for (std::size_t i = 0; i < run.width; ++i) worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
        quarter[std::min<std::size_t>(3, r * 4 / rows)] = std::max(quarter[std::min<std::size_t>(3, r * 4 / rows)], worst);
        for (std::size_t i = 0; i < run.width; ++i) largest = std::max(largest, static_cast<double>(std::fabs(b[i])));
        const auto ours = std::max_element(a, a + run.width) - a;
        const auto theirs = std::max_element(b, b + run.width) - b;
        if (ours != theirs) {
            ++argmaxChanges;
            changedMargin = std::max(changedMargin, static_cast<double>(b[theirs] - b[ours]));
        }
    }
    std::printf("{\"family\": \"%s\", \"rows\": %zu, \"width\": %zu, \"maxAbs\": [%.3g, %.3g, %.3g, %.3g], "
                "\"maxAbsAll\": %.3g, \"largestReference\": %.3g, \"argmaxChanges\": %d, \"changedMargin\": %.3g}\n",
                family.c_str(), rows, run.width, quarter[0], quarter[1], quarter[2], quarter[3],
                std::max(std::max(quarter[0], quarter[1]), std::max(quarter[2], quarter[3])), largest, argmaxChanges,
                changedMargin);
    return 0;
}

// Time of the two log-mel front-ends on 15 s of 16 kHz audio (one recogniser window).
// Goal: well under 10 ms each on one core. Run: build/bench/mel/mel_bench

#include "Sonaric/Features/NeMoMelSpectrogram.hpp"
#include "Sonaric/Features/WhisperMelSpectrogram.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr std::size_t fifteenSeconds = 15 * 16000;

// A voiced tone with noise: the front-ends' cost does not depend on the content, but real
// numbers keep denormal and all-zero shortcuts out of the picture.
std::vector<float> testAudio() {
    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> audio(fifteenSeconds);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 150.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * 1200.0f * t) +
                   noise(generator);
    }
    return audio;
}

void BM_NeMoComputeFlatCentered(benchmark::State& state) {
    const auto audio = testAudio();
    sonaric::NeMoMelSpectrogram mel;
    for (auto _ : state) {
        auto result = mel.computeFlatCentered(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
}

void BM_NeMoComputeFlat(benchmark::State& state) {
    const auto audio = testAudio();
    sonaric::NeMoMelSpectrogram mel;
    for (auto _ : state) {
        auto result = mel.computeFlat(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
}

void BM_NeMoCompute(benchmark::State& state) {
    const auto audio = testAudio();
    sonaric::NeMoMelSpectrogram mel;
    for (auto _ : state) {
        auto result = mel.compute(audio);
        benchmark::DoNotOptimize(result.mel.data());
    }
}

void BM_WhisperCompute(benchmark::State& state) {
    const auto audio = testAudio();
    sonaric::WhisperMelSpectrogram mel;
    for (auto _ : state) {
        auto rows = mel.compute(audio);
        benchmark::DoNotOptimize(rows.data());
    }
}

void BM_NeMoInit(benchmark::State& state) {
    for (auto _ : state) {
        sonaric::NeMoMelSpectrogram mel;
        benchmark::DoNotOptimize(&mel);
    }
}

void BM_WhisperInit(benchmark::State& state) {
    for (auto _ : state) {
        sonaric::WhisperMelSpectrogram mel;
        benchmark::DoNotOptimize(&mel);
    }
}

BENCHMARK(BM_NeMoComputeFlatCentered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NeMoComputeFlat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NeMoCompute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhisperCompute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NeMoInit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WhisperInit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

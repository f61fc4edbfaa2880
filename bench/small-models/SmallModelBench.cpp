// Per-call cost of small models: the Parakeet-shaped prediction network (embedding of 8193 tokens,
// a 2-layer LSTM of 640, once as gate arithmetic and once as two `lstm` operations, the form
// converters write) and joint network (1024 + 640 -> 640 -> 8198 with the decision inside),
// random weights at the real shapes, written into a temporary folder and called the way the TDT
// decoder calls them: the recurrent state is passed as input and written back through output
// backings, the joint's inputs are the same two arrays every call. Prints the median and mean
// wall time per call and the CPU time per call.
//
//   small_model_bench [--calls N] [--keep]

#include "bench/support/BenchClock.hpp"
#include "bench/support/ParakeetModelSet.hpp"
#include "Platform/Compute/OnCallingThread.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <numeric>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using benchsupport::Clock;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> array(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return std::make_shared<MLMultiArray>(std::move(shape), type);
}

template <typename Call>
void timeCallsOnce(const char* name, int calls, Call call) {
    for (int k = 0; k < 20; ++k) call(k);  // warm-up: first-call allocations
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(calls));
    const double cpuStart = benchsupport::cpuSeconds();
    for (int k = 0; k < calls; ++k) {
        const auto start = Clock::now();
        call(k);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double cpu = (benchsupport::cpuSeconds() - cpuStart) * 1e3 / calls;
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / calls;
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s median %.3f ms, mean %.3f ms, p90 %.3f ms per call; CPU %.3f ms per call (goal <= 0.3 ms)\n", name,
                ms[ms.size() / 2], mean, ms[ms.size() * 9 / 10], cpu);
    std::fflush(stdout);
}

/// The calls split over the shared pool, then the same calls on the calling thread alone (the
/// way the decoders run them).
template <typename Call>
void timeCalls(const std::string& name, int calls, Call call) {
    timeCallsOnce((name + ", pool").c_str(), calls, call);
    compute::onCallingThread([&] { timeCallsOnce((name + ", alone").c_str(), calls, call); });
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 500;
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--calls" && k + 1 < argc) calls = std::max(1, std::stoi(argv[++k]));
        else if (arg == "--keep") keep = true;
        else if (arg == "--help") {
            std::cout << "usage: small_model_bench [--calls N] [--keep] [--help]\n";
            return 0;
        } else {
            std::cerr << "usage: small_model_bench [--calls N] [--keep] [--help]\n";
            return 2;
        }
    }
    const fs::path root = fs::temp_directory_path() / ("small-model-bench-" + std::to_string(::getpid()));
    int status = 0;
    try {
        benchsupport::writeParakeetDecoder(root / "Decoder.mlmodelc");
        benchsupport::writeParakeetJoint(root / "JointDecision.mlmodelc");
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        benchsupport::writeParakeetDecoder(root / "LstmDecoder.mlmodelc", true);
        auto decoder = coreml::MLModel::load(root / "Decoder.mlmodelc", configuration);
        auto lstmDecoder = coreml::MLModel::load(root / "LstmDecoder.mlmodelc", configuration);
        auto joint = coreml::MLModel::load(root / "JointDecision.mlmodelc", configuration);
        std::printf("load average %s\n", benchsupport::loadAverage().c_str());

        auto targets = array({1, 1}, MLMultiArrayDataType::int32);
        auto targetLength = array({1}, MLMultiArrayDataType::int32);
        targetLength->setValue(0, 1);
        auto hidden = array({2, 1, 640}, MLMultiArrayDataType::float32);
        auto cell = array({2, 1, 640}, MLMultiArrayDataType::float32);
        const coreml::MLDictionaryFeatureProvider decoderInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"targets", targets}, {"target_length", targetLength}, {"h_in", hidden}, {"c_in", cell}});
        coreml::MLPredictionOptions decoderOptions;
        decoderOptions.outputBackings = {{"h_out", hidden}, {"c_out", cell}};
        timeCalls("prediction network", calls, [&](int k) {
            targets->setValue(0, (k * 7919) % 8193);
            decoder->prediction(decoderInput, decoderOptions);
        });
        timeCalls("prediction network (lstm ops)", calls, [&](int k) {
            targets->setValue(0, (k * 7919) % 8193);
            lstmDecoder->prediction(decoderInput, decoderOptions);
        });

        auto encoderStep = array({1, 1024, 1}, MLMultiArrayDataType::float32);
        auto decoderStep = array({1, 640, 1}, MLMultiArrayDataType::float32);
        std::mt19937 random(7);
        std::normal_distribution<float> normal;
        for (std::int64_t k = 0; k < 640; ++k) decoderStep->setValue(k, normal(random));
        const coreml::MLDictionaryFeatureProvider jointInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"encoder_step", encoderStep}, {"decoder_step", decoderStep}});
        coreml::MLPredictionOptions jointOptions;
        jointOptions.outputBackings = {{"token_id", array({1, 1, 1}, MLMultiArrayDataType::int32)},
                                       {"token_prob", array({1, 1, 1}, MLMultiArrayDataType::float32)},
                                       {"duration", array({1, 1, 1}, MLMultiArrayDataType::int32)}};
        timeCalls("joint network", calls, [&](int k) {
            encoderStep->setValue(k % 1024, normal(random));
            joint->prediction(jointInput, jointOptions);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "small_model_bench: %s\n", e.what());
        status = 1;
    }
    if (!keep) fs::remove_all(root);
    return status;
}

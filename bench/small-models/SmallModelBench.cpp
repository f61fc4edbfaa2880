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
#include "tools/model-writer/MilProgram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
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

/// The prediction network with one `lstm` operation per layer, as converters write a recurrent
/// layer: the same interface as the gate-arithmetic form.
void writeLstmDecoder(const fs::path& folder) {
    constexpr long H = 640, tokens = 8193;
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights((folder / "weights" / "weight.bin").string());
    modelwriter::MilProgram p(weights);
    using modelwriter::MilProgram;
    std::string x = p.op({1, 1, H}, "gather", "axis = int32(0), indices = targets, x = " + p.weight("embedding", {tokens, H}, 0.5f));
    std::vector<std::string> hs, cs;
    const float scale = 1.0f / std::sqrt(static_cast<float>(H));
    for (long layer = 0; layer < 2; ++layer) {
        const auto state = [&](const char* name) {
            const std::string s = p.op({1, H}, "slice_by_index", "begin = " + MilProgram::ints({layer, 0, 0}) + ", end = " +
                                                                    MilProgram::ints({layer + 1, 1, H}) +
                                                                    ", squeeze_mask = tensor<bool, [3]>([true, false, false]), x = " + name,
                                       "fp32");
            return p.op({1, H}, "cast", "dtype = string(\"fp16\"), x = " + s);
        };
        const std::string L = "l" + std::to_string(layer);
        const std::string h = state("h_in"), c = state("c_in");
        const auto out = p.lstm(1, 1, H, false, x, h, c, p.weight(L + "_wih", {4 * H, H}, scale), p.weight(L + "_whh", {4 * H, H}, scale),
                                p.weight(L + "_b", {4 * H}, 0.1f));
        x = out[0];
        hs.push_back(out[1]);
        cs.push_back(out[2]);
    }
    const std::string hStack = p.op({2, 1, H}, "stack", "axis = int32(0), values = (" + hs[0] + ", " + hs[1] + ")");
    const std::string cStack = p.op({2, 1, H}, "stack", "axis = int32(0), values = (" + cs[0] + ", " + cs[1] + ")");
    p.named("h_out", {2, 1, H}, "cast", "dtype = string(\"fp32\"), x = " + hStack, "fp32");
    p.named("c_out", {2, 1, H}, "cast", "dtype = string(\"fp32\"), x = " + cStack, "fp32");
    const std::string projection = p.op({1, H, 1}, "reshape", "shape = " + MilProgram::ints({1, H, 1}) + ", x = " + x);
    p.named("decoder", {1, H, 1}, "cast", "dtype = string(\"fp32\"), x = " + projection, "fp32");
    weights.close();
    std::ofstream(folder / "model.mil") << p.program("small_model_bench",
                                                     "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, "
                                                     "tensor<fp32, [2, 1, 640]> h_in, tensor<fp32, [2, 1, 640]> c_in",
                                                     "decoder, h_out, c_out");
    std::ofstream(folder / "coremldata.bin").close();
}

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
        else {
            std::cerr << "usage: small_model_bench [--calls N] [--keep]\n";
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
        writeLstmDecoder(root / "LstmDecoder.mlmodelc");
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

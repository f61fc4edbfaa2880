// The end-of-utterance recogniser at 160 ms chunks over full-size models of the real shapes with
// random weights, written into a temporary folder and removed afterwards:
//   encoder   a FastConformer of 17 blocks, width 512, 8 heads, feed-forward 2048, depthwise
//             kernel 9, 8x subsampling, run over the 16 pre-cache and 17 new mel frames of every
//             chunk; the caches [17, 1, 70, 512] and [17, 1, 512, 8] are handed back renewed each
//             chunk (written into the caller's output backings when it gives them, as the Core ML
//             runtime does). Attention over the 70 cached frames is not modelled, so the figures are a
//             lower bound for that part of a real cache-aware encoder.
//   decoder   one LSTM layer of width 640 over a 1027-token embedding;
//   joint     512 + 640 -> 640 -> 1027 with the argmax inside.
// 30 s of speech-like audio are fed in 80 ms buffers; every process() call runs one chunk and
// is timed. The recogniser computes a chunk on its calling thread alone, so the figures hardly
// depend on the pool's size; run under `taskset -c 0,1` for the two-core figure (the thread
// then shares those two cores with whatever else runs there).
//
//   eou_streaming_bench [--seconds N] [--keep]

#include "bench/support/BenchClock.hpp"
#include "bench/support/FastConformerWriter.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "bench/support/TimedPredictionModel.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Sonaric/Streaming/StreamingEouAsrManager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;
using benchsupport::Clock;
using modelwriter::MilProgram;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr long H = 640, tokens = 1027, width = 512, preCache = 16, chunkFrames = 17;

void writeProgram(const fs::path& folder, MilProgram& p, const std::string& parameters, const std::string& outputs) {
    std::ofstream mil(folder / "model.mil");
    mil << "program(1.3)\n[buildInfo = dict<string, string>({{\"generator\", \"eou_streaming_bench\"}})]\n{\n"
        << "    func main<ios17>(" << parameters << ") {\n"
        << p.text() << "        } -> (" << outputs << ");\n}\n";
    std::ofstream(folder / "coremldata.bin").close();
}

void writeDecoder(const fs::path& folder) {
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights((folder / "weights" / "weight.bin").string());
    MilProgram p(weights);
    std::string x = p.op({1, 1, H}, "gather", "axis = int32(0), indices = targets, x = " + p.weight("embedding", {tokens, H}, 0.5f));
    x = p.op({1, H}, "reshape", "shape = " + MilProgram::ints({1, H}) + ", x = " + x);
    const auto state = [&](const char* name) {
        const std::string s = p.op({1, H}, "reshape", "shape = " + MilProgram::ints({1, H}) + ", x = " + name, "fp32");
        return p.op({1, H}, "cast", "dtype = string(\"fp16\"), x = " + s);
    };
    const std::string h = state("h_in"), c = state("c_in");
    const float scale = 1.0f / std::sqrt(static_cast<float>(H));
    std::string gates = p.op({1, 4 * H}, "linear", "bias = " + p.weight("b", {4 * H}, 0.1f) + ", weight = " + p.weight("wih", {4 * H, H}, scale) + ", x = " + x);
    gates = p.op({1, 4 * H}, "add", "x = " + gates + ", y = " + p.op({1, 4 * H}, "linear", "weight = " + p.weight("whh", {4 * H, H}, scale) + ", x = " + h));
    const auto gate = [&](long k) {
        return p.op({1, H}, "slice_by_index", "begin = " + MilProgram::ints({0, k * H}) + ", end = " + MilProgram::ints({1, (k + 1) * H}) + ", x = " + gates);
    };
    const std::string i = p.op({1, H}, "sigmoid", "x = " + gate(0));
    const std::string f = p.op({1, H}, "sigmoid", "x = " + gate(1));
    const std::string o = p.op({1, H}, "sigmoid", "x = " + gate(2));
    const std::string g = p.op({1, H}, "tanh", "x = " + gate(3));
    const std::string cNew = p.op({1, H}, "add", "x = " + p.op({1, H}, "mul", "x = " + f + ", y = " + c) + ", y = " + p.op({1, H}, "mul", "x = " + i + ", y = " + g));
    const std::string hNew = p.op({1, H}, "mul", "x = " + o + ", y = " + p.op({1, H}, "tanh", "x = " + cNew));
    p.named("h_out", {1, 1, H}, "cast", "dtype = string(\"fp32\"), x = " + p.op({1, 1, H}, "reshape", "shape = " + MilProgram::ints({1, 1, H}) + ", x = " + hNew), "fp32");
    p.named("c_out", {1, 1, H}, "cast", "dtype = string(\"fp32\"), x = " + p.op({1, 1, H}, "reshape", "shape = " + MilProgram::ints({1, 1, H}) + ", x = " + cNew), "fp32");
    p.named("decoder", {1, H, 1}, "cast", "dtype = string(\"fp32\"), x = " + p.op({1, H, 1}, "reshape", "shape = " + MilProgram::ints({1, H, 1}) + ", x = " + hNew), "fp32");
    weights.close();
    writeProgram(folder, p,
                 "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [1, 1, 640]> h_in, tensor<fp32, [1, 1, 640]> c_in",
                 "decoder, h_out, c_out");
}

void writeJoint(const fs::path& folder) {
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights((folder / "weights" / "weight.bin").string());
    MilProgram p(weights);
    std::string e = p.op({1, width}, "reshape", "shape = " + MilProgram::ints({1, width}) + ", x = " + p.op({1, width, 1}, "cast", "dtype = string(\"fp16\"), x = encoder_step"));
    e = p.op({1, H}, "linear", "bias = " + p.weight("enc_b", {H}, 0.1f) + ", weight = " + p.weight("enc_w", {H, width}, 0.3f) + ", x = " + e);
    std::string d = p.op({1, H}, "reshape", "shape = " + MilProgram::ints({1, H}) + ", x = " + p.op({1, H, 1}, "cast", "dtype = string(\"fp16\"), x = decoder_step"));
    d = p.op({1, H}, "linear", "bias = " + p.weight("dec_b", {H}, 0.1f) + ", weight = " + p.weight("dec_w", {H, H}, 0.04f) + ", x = " + d);
    const std::string hidden = p.op({1, H}, "relu", "x = " + p.op({1, H}, "add", "x = " + e + ", y = " + d));
    std::vector<float> bias(tokens, 0.0f);
    bias[1026] = 12.0f;   // blank, so random weights emit speech-like token rates
    const std::string logits = p.op({1, tokens}, "linear", "bias = " + p.values("out_b", {tokens}, bias) + ", weight = " + p.weight("out_w", {tokens, H}, 0.5f) + ", x = " + hidden);
    const std::string id = p.op({1}, "reduce_argmax", "axis = int32(-1), keep_dims = bool(false), x = " + logits, "int32");
    p.named("token_id", {1, 1, 1}, "reshape", "shape = " + MilProgram::ints({1, 1, 1}) + ", x = " + id, "int32");
    weights.close();
    writeProgram(folder, p, "tensor<fp32, [1, 512, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step", "token_id");
}

/// The streaming encoder's interface over the FastConformer: pre-cache and chunk frames
/// joined, the caches renewed as a real model writes them.
class CacheAwareEncoder final : public sonaric::PredictionModel {
public:
    explicit CacheAwareEncoder(std::shared_ptr<coreml::MLModel> core) : core_(std::move(core)) {
        for (const char* name : {"audio_signal", "audio_length", "pre_cache", "cache_last_channel", "cache_last_time", "cache_last_channel_len"}) {
            description_.inputDescriptionsByName[name].name = name;
        }
        description_.outputDescriptionsByName["encoded_output"].name = "encoded_output";
        const auto declare = [&](const char* name, std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
            description_.outputDescriptionsByName[name].name = name;
            description_.outputDescriptionsByName[name].multiArrayConstraint = coreml::MLMultiArrayConstraint{std::move(shape), type, {}};
        };
        declare("new_pre_cache", {1, 128, preCache}, MLMultiArrayDataType::float32);
        declare("new_cache_last_channel", {17, 1, 70, width}, MLMultiArrayDataType::float32);
        declare("new_cache_last_time", {17, 1, width, 8}, MLMultiArrayDataType::float32);
        declare("new_cache_last_channel_len", {1}, MLMultiArrayDataType::int32);
    }
    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input, const coreml::MLPredictionOptions& options) override {
        const auto wholeStart = Clock::now();
        const auto signal = input.featureValue("audio_signal")->multiArrayValue();
        const auto pre = input.featureValue("pre_cache")->multiArrayValue();
        auto mel = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 128, preCache + chunkFrames}, MLMultiArrayDataType::float32);
        auto* out = static_cast<float*>(mel->dataPointer());
        const auto* s = static_cast<const float*>(signal->dataPointer());
        const auto* c = static_cast<const float*>(pre->dataPointer());
        auto newPre = output(options, "new_pre_cache", {1, 128, preCache}, MLMultiArrayDataType::float32);
        auto* np = static_cast<float*>(newPre->dataPointer());
        for (long b = 0; b < 128; ++b) {
            std::copy(c + b * preCache, c + (b + 1) * preCache, out + b * (preCache + chunkFrames));
            std::copy(s + b * chunkFrames, s + (b + 1) * chunkFrames, out + b * (preCache + chunkFrames) + preCache);
            std::copy(s + b * chunkFrames + chunkFrames - preCache, s + (b + 1) * chunkFrames, np + b * preCache);
        }
        const auto started = Clock::now();
        auto encoded = core_->prediction(coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"mel", mel}}), options);
        encoderMs += benchsupport::seconds(started) * 1000;
        ++encoderCalls;
        std::map<std::string, std::shared_ptr<MLMultiArray>> outputs{{"encoded_output", encoded->featureValue("encoder")->multiArrayValue()},
                                                                     {"new_pre_cache", newPre}};
        for (const char* name : {"cache_last_channel", "cache_last_time", "cache_last_channel_len"}) {
            const auto old = input.featureValue(name)->multiArrayValue();
            auto renewed = output(options, std::string("new_") + name, old->shape(), old->dataType());
            std::memcpy(renewed->dataPointer(), old->dataPointer(), static_cast<std::size_t>(old->count()) * 4);
            outputs[std::string("new_") + name] = renewed;
        }
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>(outputs);
        wholeMs += benchsupport::seconds(wholeStart) * 1000;
        return provider;
    }

    double encoderMs = 0;
    /// With the stand-in's own work: joining the pre-cache and renewing the caches.
    double wholeMs = 0;
    long encoderCalls = 0;

private:
    /// The caller's backing of an output, as the Core ML runtime writes into it, or a new array.
    static std::shared_ptr<MLMultiArray> output(const coreml::MLPredictionOptions& options, const std::string& name,
                                                std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
        const auto backing = options.outputBackings.find(name);
        if (backing != options.outputBackings.end() && backing->second && backing->second->shape() == shape) return backing->second;
        return std::make_shared<MLMultiArray>(std::move(shape), type);
    }

    std::shared_ptr<coreml::MLModel> core_;
    coreml::MLModelDescription description_;
};

}  // namespace

int main(int argc, char** argv) {
    double totalSeconds = 30.0;
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--seconds" && k + 1 < argc) totalSeconds = std::stod(argv[++k]);
        else if (arg == "--keep") keep = true;
        else if (arg == "--help") {
            std::cout << "usage: eou_streaming_bench [--seconds N] [--keep] [--help]\n";
            return 0;
        } else {
            std::cerr << "usage: eou_streaming_bench [--seconds N] [--keep] [--help]\n";
            return 2;
        }
    }
    const fs::path root = fs::temp_directory_path() / ("eou-streaming-bench-" + std::to_string(::getpid()));
    int status = 0;
    try {
        benchsupport::FastConformerDimensions d;
        d.frames = preCache + chunkFrames;
        d.model = width;
        d.heads = 8;
        d.ff = 2048;
        d.kernel = 9;
        d.layers = 17;
        fs::create_directories(root);
        const auto parameters = benchsupport::writeFastConformerEncoder((root / "encoder.mlmodelc").string(), d);
        writeDecoder(root / "decoder.mlmodelc");
        writeJoint(root / "joint_decision.mlmodelc");
        nlohmann::json vocab = nlohmann::json::object();
        for (int k = 0; k < 1026; ++k) vocab[std::to_string(k)] = (k % 3 == 0 ? "\xE2\x96\x81" : "") + std::string("t") + std::to_string(k);
        std::ofstream(root / "vocab.json") << vocab.dump();
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        sonaric::StreamingEouAsrManager manager(configuration, sonaric::StreamingChunkSize::ms160);
        auto encoder = std::make_shared<CacheAwareEncoder>(coreml::MLModel::load(root / "encoder.mlmodelc", configuration));
        auto decoder = std::make_shared<benchsupport::TimedPredictionModel>(
            sonaric::PredictionModel::wrap(coreml::MLModel::load(root / "decoder.mlmodelc", configuration)));
        auto joint = std::make_shared<benchsupport::TimedPredictionModel>(
            sonaric::PredictionModel::wrap(coreml::MLModel::load(root / "joint_decision.mlmodelc", configuration)));
        manager.installModels(encoder, decoder, joint, std::make_shared<sonaric::Tokenizer>(root / "vocab.json"));
        const std::vector<float> audio = benchsupport::speechLikeAudio(totalSeconds);
        manager.process(std::vector<float>(audio.begin(), audio.begin() + 1280));
        manager.process(std::vector<float>(audio.begin() + 1280, audio.begin() + 2560));   // first-call allocations
        encoder->encoderMs = 0;
        encoder->wholeMs = 0;
        encoder->encoderCalls = 0;
        decoder->take();
        joint->take();
        std::vector<double> wall, cpu;
        for (std::size_t at = 2560; at + 1280 <= audio.size(); at += 1280) {
            const std::vector<float> piece(audio.begin() + at, audio.begin() + at + 1280);
            const auto start = Clock::now();
            const std::clock_t cpuStart = std::clock();
            manager.process(piece);
            wall.push_back(benchsupport::seconds(start) * 1000);
            cpu.push_back(static_cast<double>(std::clock() - cpuStart) * 1000 / CLOCKS_PER_SEC);
        }
        const auto [decoderSeconds, decoderCalls] = decoder->take();
        const auto [jointSeconds, jointCalls] = joint->take();
        const std::size_t tokenCount = manager.accumulatedTokenIds().size();
        auto sorted = wall;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0, cpuSum = 0;
        for (double w : wall) sum += w;
        for (double c : cpu) cpuSum += c;
        std::printf("encoder %.1f M parameters; %zu chunks of 160 ms (80 ms shift), %zu tokens; computed on the calling thread (pool of %d threads unused); load ",
                    parameters / 1e6, wall.size(), tokenCount, compute::ThreadPool::shared().threads());
        std::printf("%s\n", benchsupport::loadAverage().c_str());
        const double chunks = static_cast<double>(wall.size());
        std::printf("per chunk: mean %.2f ms, median %.2f ms, p95 %.2f ms, max %.2f ms; CPU time %.2f ms per chunk; peak memory %.3f GB\n",
                    sum / chunks, sorted[sorted.size() / 2], sorted[sorted.size() * 95 / 100], sorted.back(), cpuSum / chunks,
                    benchsupport::peakMemoryGB());
        const double encoderMs = encoder->encoderMs / chunks, decoderMs = decoderSeconds * 1000 / chunks,
                     jointMs = jointSeconds * 1000 / chunks;
        const double standInMs = encoder->wholeMs / chunks - encoderMs;
        std::printf("in the interpreter per chunk: encoder %.2f ms, prediction network %.2f ms (%.2f calls), joint %.2f ms (%.2f calls); "
                    "the encoder stand-in's cache renewal %.2f ms; the recogniser's own work %.2f ms\n",
                    encoderMs, decoderMs, decoderCalls / chunks, jointMs, jointCalls / chunks, standInMs,
                    sum / chunks - encoderMs - standInMs - decoderMs - jointMs);
    } catch (const std::exception& error) {
        std::cerr << "eou_streaming_bench: " << error.what() << "\n";
        status = 1;
    }
    if (!keep) fs::remove_all(root);
    return status;
}

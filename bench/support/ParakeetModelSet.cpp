#include "bench/support/ParakeetModelSet.hpp"

#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

using modelwriter::MilProgram;
using modelwriter::WeightFileWriter;

namespace {

namespace fs = std::filesystem;

constexpr long window = 240000, nFft = 512, winLength = 400, hop = 160, bins = nFft / 2 + 1, mels = 128, frames = 1501;
constexpr long predictionWidth = 640, vocabulary = 8192, jointOutputs = vocabulary + 1 + 5, model = 1024;

void writeProgram(const fs::path& folder, MilProgram& p, const std::string& parameters, const std::string& outputs) {
    modelwriter::writeModelFolder(folder, p.program("parakeet_bench", parameters, outputs));
}

/// The stand-in benchmark's encoder, with the valid-length input and output the recogniser uses.
std::uint64_t writeParakeetEncoder(const fs::path& folder, const FastConformerDimensions& d) {
    const std::uint64_t parameters = writeFastConformerEncoder(folder.string(), d);
    std::ifstream in(folder / "model.mil");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string signature = "> mel) {";
    const std::string tail = "        } -> (encoder);";
    const auto signatureAt = text.find(signature);
    const auto tailAt = text.rfind(tail);
    if (signatureAt == std::string::npos || tailAt == std::string::npos) throw std::runtime_error("unexpected encoder program text");
    std::string lengths;
    std::string length = "mel_length";
    for (int step = 0; step < 3; ++step) {
        const std::string k = std::to_string(step);
        lengths += "            tensor<int32, [1]> len_m" + k + " = sub(x = " + length + ", y = int32(1))[name = string(\"len_m" + k + "\")];\n";
        lengths += "            tensor<int32, [1]> len_h" + k + " = floor_div(x = len_m" + k + ", y = int32(2))[name = string(\"len_h" + k + "\")];\n";
        length = step < 2 ? "len_" + k : "encoder_length";
        lengths += "            tensor<int32, [1]> " + length + " = add(x = len_h" + k + ", y = int32(1))[name = string(\"" + length + "\")];\n";
    }
    text = text.substr(0, tailAt) + lengths + "        } -> (encoder, encoder_length);" + text.substr(tailAt + tail.size());
    text.replace(signatureAt, signature.size(), "> mel, tensor<int32, [1]> mel_length) {");
    modelwriter::writeModelFolder(folder, text);
    return parameters;
}

}  // namespace

/// Embedding of 8193 tokens, two LSTM layers of width 640 (one step), projection out.
void writeParakeetDecoder(const fs::path& folder, bool lstmOperations) {
    fs::create_directories(folder / "weights");
    WeightFileWriter weights(folder / "weights" / "weight.bin");
    MilProgram p(weights);
    const long H = predictionWidth;
    const std::string embedding = p.weight("embedding", {vocabulary + 1, H}, 0.5f);
    std::string x = p.op({1, 1, H}, "gather", "axis = int32(0), indices = targets, x = " + embedding);
    x = p.op({1, H}, "reshape", "shape = " + MilProgram::ints({1, H}) + ", x = " + x);
    std::vector<std::string> hs, cs;
    for (long layer = 0; layer < 2; ++layer) {
        const std::string L = "l" + std::to_string(layer);
        auto state = [&](const char* name) {
            const std::string s = p.op({1, H}, "slice_by_index", "begin = " + MilProgram::ints({layer, 0, 0}) + ", end = " +
                                                                    MilProgram::ints({layer + 1, 1, H}) + ", squeeze_mask = tensor<bool, [3]>([true, false, false]), x = " + name,
                                       "fp32");
            return p.op({1, H}, "cast", "dtype = string(\"fp16\"), x = " + s);
        };
        const std::string h = state("h_in"), c = state("c_in");
        const float scale = 1.0f / std::sqrt(static_cast<float>(H));
        if (lstmOperations) {
            const std::string sequence = p.op({1, 1, H}, "reshape", "shape = " + MilProgram::ints({1, 1, H}) + ", x = " + x);
            const auto out = p.lstm(1, 1, H, false, sequence, h, c, p.weight(L + "_wih", {4 * H, H}, scale),
                                    p.weight(L + "_whh", {4 * H, H}, scale), p.weight(L + "_b", {4 * H}, 0.1f));
            x = out[0];
            hs.push_back(out[1]);
            cs.push_back(out[2]);
            continue;
        }
        std::string gates = p.op({1, 4 * H}, "linear", "bias = " + p.weight(L + "_b", {4 * H}, 0.1f) + ", weight = " +
                                                           p.weight(L + "_wih", {4 * H, H}, scale) + ", x = " + x);
        gates = p.op({1, 4 * H}, "add", "x = " + gates + ", y = " + p.op({1, 4 * H}, "linear", "weight = " + p.weight(L + "_whh", {4 * H, H}, scale) + ", x = " + h));
        auto gate = [&](long k) {
            return p.op({1, H}, "slice_by_index", "begin = " + MilProgram::ints({0, k * H}) + ", end = " + MilProgram::ints({1, (k + 1) * H}) + ", x = " + gates);
        };
        const std::string i = p.op({1, H}, "sigmoid", "x = " + gate(0));
        const std::string f = p.op({1, H}, "sigmoid", "x = " + gate(1));
        const std::string o = p.op({1, H}, "sigmoid", "x = " + gate(2));
        const std::string g = p.op({1, H}, "tanh", "x = " + gate(3));
        const std::string cNew = p.op({1, H}, "add", "x = " + p.op({1, H}, "mul", "x = " + f + ", y = " + c) + ", y = " + p.op({1, H}, "mul", "x = " + i + ", y = " + g));
        x = p.op({1, H}, "mul", "x = " + o + ", y = " + p.op({1, H}, "tanh", "x = " + cNew));
        hs.push_back(x);
        cs.push_back(cNew);
    }
    const std::string hStack = p.op({2, 1, H}, "stack", "axis = int32(0), values = (" + hs[0] + ", " + hs[1] + ")");
    const std::string cStack = p.op({2, 1, H}, "stack", "axis = int32(0), values = (" + cs[0] + ", " + cs[1] + ")");
    p.named("h_out", {2, 1, H}, "cast", "dtype = string(\"fp32\"), x = " + hStack, "fp32");
    p.named("c_out", {2, 1, H}, "cast", "dtype = string(\"fp32\"), x = " + cStack, "fp32");
    const std::string projection = p.op({1, H, 1}, "reshape", "shape = " + MilProgram::ints({1, H, 1}) + ", x = " + x);
    p.named("decoder", {1, H, 1}, "cast", "dtype = string(\"fp32\"), x = " + projection, "fp32");
    weights.close();
    writeProgram(folder, p,
                 "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [2, 1, 640]> h_in, "
                 "tensor<fp32, [2, 1, 640]> c_in",
                 "decoder, h_out, c_out");
}

/// 1024 + 640 -> 640 -> 8198 (8193 tokens and 5 durations), with the decision made inside.
/// `blankBias` is added to the blank's logit so that random weights emit speech-like token rates.
void writeParakeetJoint(const fs::path& folder, float blankBias) {
    fs::create_directories(folder / "weights");
    WeightFileWriter weights(folder / "weights" / "weight.bin");
    MilProgram p(weights);
    const long H = predictionWidth;
    std::string e = p.op({1, model, 1}, "cast", "dtype = string(\"fp16\"), x = encoder_step");
    e = p.op({1, model}, "reshape", "shape = " + MilProgram::ints({1, model}) + ", x = " + e);
    e = p.op({1, H}, "linear", "bias = " + p.weight("enc_b", {H}, 0.1f) + ", weight = " + p.weight("enc_w", {H, model}, 0.3f) + ", x = " + e);
    std::string d = p.op({1, H, 1}, "cast", "dtype = string(\"fp16\"), x = decoder_step");
    d = p.op({1, H}, "reshape", "shape = " + MilProgram::ints({1, H}) + ", x = " + d);
    d = p.op({1, H}, "linear", "bias = " + p.weight("dec_b", {H}, 0.1f) + ", weight = " + p.weight("dec_w", {H, H}, 0.04f) + ", x = " + d);
    std::string h = p.op({1, H}, "relu", "x = " + p.op({1, H}, "add", "x = " + e + ", y = " + d));
    std::vector<float> bias(static_cast<std::size_t>(jointOutputs), 0.0f);
    bias[static_cast<std::size_t>(vocabulary)] = blankBias;
    const std::string logits = p.op({1, jointOutputs}, "linear", "bias = " + p.values("out_b", {jointOutputs}, bias) + ", weight = " +
                                                                     p.weight("out_w", {jointOutputs, H}, 0.5f) + ", x = " + h);
    const std::string tokens = p.op({1, vocabulary + 1}, "slice_by_index", "begin = " + MilProgram::ints({0, 0}) + ", end = " +
                                                                            MilProgram::ints({1, vocabulary + 1}) + ", x = " + logits);
    const std::string durations = p.op({1, 5}, "slice_by_index", "begin = " + MilProgram::ints({0, vocabulary + 1}) + ", end = " +
                                                                     MilProgram::ints({1, jointOutputs}) + ", x = " + logits);
    const std::string probabilities = p.op({1, vocabulary + 1}, "softmax", "axis = int32(-1), x = " + tokens);
    const std::string best = p.op({1}, "reduce_max", "axes = " + MilProgram::ints({-1}) + ", keep_dims = bool(false), x = " + probabilities);
    const std::string id = p.op({1}, "reduce_argmax", "axis = int32(-1), keep_dims = bool(false), x = " + tokens, "int32");
    const std::string duration = p.op({1}, "reduce_argmax", "axis = int32(-1), keep_dims = bool(false), x = " + durations, "int32");
    p.named("token_id", {1, 1, 1}, "reshape", "shape = " + MilProgram::ints({1, 1, 1}) + ", x = " + id, "int32");
    const std::string prob = p.op({1, 1, 1}, "reshape", "shape = " + MilProgram::ints({1, 1, 1}) + ", x = " + best);
    p.named("token_prob", {1, 1, 1}, "cast", "dtype = string(\"fp32\"), x = " + prob, "fp32");
    p.named("duration", {1, 1, 1}, "reshape", "shape = " + MilProgram::ints({1, 1, 1}) + ", x = " + duration, "int32");
    weights.close();
    writeProgram(folder, p, "tensor<fp32, [1, 1024, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
                 "token_id, token_prob, duration");
}

namespace {

void writeVocabulary(const fs::path& folder) {
    nlohmann::json vocabularyFile = nlohmann::json::object();
    for (long k = 0; k < vocabulary; ++k) vocabularyFile[std::to_string(k)] = (k % 3 == 0 ? "\xE2\x96\x81" : "") + std::string("t") + std::to_string(k);
    std::ofstream(folder / "parakeet_vocab.json") << vocabularyFile.dump();
}

}  // namespace

void writeParakeetPreprocessor(const fs::path& folder) {
    fs::create_directories(folder / "weights");
    WeightFileWriter weights(folder / "weights" / "weight.bin");
    MilProgram p(weights);
    std::vector<float> basis(static_cast<std::size_t>(2 * bins * nFft), 0.0f);
    const long offset = (nFft - winLength) / 2;
    for (long k = 0; k < bins; ++k) {
        for (long n = 0; n < winLength; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * n / (winLength - 1));
            const double angle = 2 * M_PI * k * (n + offset) / nFft;
            basis[static_cast<std::size_t>(k * nFft + n + offset)] = static_cast<float>(hann * std::cos(angle));
            basis[static_cast<std::size_t>((bins + k) * nFft + n + offset)] = static_cast<float>(hann * std::sin(angle));
        }
    }
    auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<float> bank(static_cast<std::size_t>(mels * bins), 0.0f);
    for (long m = 0; m < mels; ++m) {
        const double lo = hz(mel(8000.0) * m / (mels + 1)), mid = hz(mel(8000.0) * (m + 1) / (mels + 1)), hi = hz(mel(8000.0) * (m + 2) / (mels + 1));
        for (long k = 0; k < bins; ++k) {
            const double f = 8000.0 * k / (bins - 1);
            const double v = f < lo || f > hi ? 0.0 : f <= mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid);
            bank[static_cast<std::size_t>(m * bins + k)] = static_cast<float>(v * 2.0 / (hi - lo));
        }
    }
    const std::string basisConst = p.values("basis", {2 * bins, nFft}, basis);
    const std::string bankConst = p.values("bank", {mels, bins}, bank);
    const char* f32 = "fp32";
    std::string x = p.op({1, window + nFft}, "pad", "constant_val = fp32(0x0p+0), mode = string(\"constant\"), pad = " +
                                                        MilProgram::ints({0, 0, nFft / 2, nFft / 2}) + ", x = audio_signal", f32);
    x = p.op({1, frames, nFft}, "sliding_windows", "axis = int32(1), size = int32(" + std::to_string(nFft) + "), stride = int32(" +
                                                       std::to_string(hop) + "), x = " + x, f32);
    const std::string basis32 = p.op({2 * bins, nFft}, "cast", "dtype = string(\"fp32\"), x = " + basisConst, f32);
    x = p.op({1, frames, 2 * bins}, "linear", "weight = " + basis32 + ", x = " + x, f32);
    x = p.op({1, frames, 2 * bins}, "mul", "x = " + x + ", y = " + x, f32);
    x = p.op({1, frames, 2, bins}, "reshape", "shape = " + MilProgram::ints({1, frames, 2, bins}) + ", x = " + x, f32);
    x = p.op({1, frames, bins}, "reduce_sum", "axes = " + MilProgram::ints({2}) + ", keep_dims = bool(false), x = " + x, f32);
    const std::string bank32 = p.op({mels, bins}, "cast", "dtype = string(\"fp32\"), x = " + bankConst, f32);
    x = p.op({1, frames, mels}, "linear", "weight = " + bank32 + ", x = " + x, f32);
    x = p.op({1, frames, mels}, "log", "epsilon = fp32(0x1p-24), x = " + x, f32);
    const std::string mean = p.op({1, 1, mels}, "reduce_mean", "axes = " + MilProgram::ints({1}) + ", keep_dims = bool(true), x = " + x, f32);
    x = p.op({1, frames, mels}, "sub", "x = " + x + ", y = " + mean, f32);
    std::string variance = p.op({1, frames, mels}, "mul", "x = " + x + ", y = " + x, f32);
    variance = p.op({1, 1, mels}, "reduce_mean", "axes = " + MilProgram::ints({1}) + ", keep_dims = bool(true), x = " + variance, f32);
    std::string deviation = p.op({1, 1, mels}, "sqrt", "x = " + variance, f32);
    deviation = p.op({1, 1, mels}, "add", "x = " + deviation + ", y = fp32(0x1.4f8b58p-17)", f32);
    x = p.op({1, frames, mels}, "real_div", "x = " + x + ", y = " + deviation, f32);
    p.named("mel", {1, mels, frames}, "transpose", "perm = " + MilProgram::ints({0, 2, 1}) + ", x = " + x, f32);
    const std::string count = p.op({1}, "floor_div", "x = audio_length, y = int32(160)", "int32");
    p.named("mel_length", {1}, "add", "x = " + count + ", y = int32(1)", "int32");
    weights.close();
    writeProgram(folder, p, "tensor<fp32, [1, 240000]> audio_signal, tensor<int32, [1]> audio_length", "mel, mel_length");
}

std::uint64_t writeParakeetModelSet(const fs::path& folder, const FastConformerDimensions& encoder, float blankBias) {
    writeParakeetPreprocessor(folder / "Preprocessor.mlmodelc");
    const std::uint64_t parameters = writeParakeetEncoder(folder / "Encoder.mlmodelc", encoder);
    writeParakeetDecoder(folder / "Decoder.mlmodelc");
    writeParakeetJoint(folder / "JointDecision.mlmodelc", blankBias);
    writeVocabulary(folder);
    return parameters;
}

}  // namespace benchsupport

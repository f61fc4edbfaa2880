#include "SileroVadWriter.hpp"

#include "tools/model-writer/MilProgram.hpp"

#include <filesystem>
#include <fstream>
#include <vector>

namespace benchsupport {

using modelwriter::MilProgram;
using modelwriter::WeightFileWriter;

std::uint64_t writeSileroVadModel(const std::string& folder) {
    std::filesystem::create_directories(folder + "/weights");
    modelwriter::WeightFileWriter weights(folder + "/weights/weight.bin");
    MilProgram p(weights);
    std::uint64_t parameters = 0;
    auto w = [&](const std::string& name, const std::vector<long>& shape, float scale) {
        std::uint64_t n = 1;
        for (long x : shape) n *= static_cast<std::uint64_t>(x);
        parameters += n;
        return p.weight(name, shape, scale);
    };
    constexpr long windows = 8, window = 576, step = 512, taps = 256, hop = 128, bins = 129, state = 128;
    constexpr long frames = (window + 64 - taps) / hop + 1;  // 4

    std::string x = p.op({1, 4160}, "cast", "dtype = string(\"fp16\"), x = audio_input");
    x = p.op({1, windows, window}, "sliding_windows",
             "axis = int32(1), size = int32(" + std::to_string(window) + "), stride = int32(" + std::to_string(step) + "), x = " + x);
    x = p.op({windows, 1, window}, "reshape", "shape = " + MilProgram::ints({windows, 1, window}) + ", x = " + x);
    x = p.op({windows, 1, window + 64}, "pad", "mode = string(\"reflect\"), pad = " + MilProgram::ints({0, 0, 0, 0, 0, 64}) + ", x = " + x);
    const std::string basis = w("stft_basis", {2 * bins, 1, taps}, 0.1f);
    x = p.op({windows, 2 * bins, frames}, "conv",
             "dilations = " + MilProgram::ints({1}) + ", groups = int32(1), pad = " + MilProgram::ints({0, 0}) +
                 ", pad_type = string(\"valid\"), strides = " + MilProgram::ints({hop}) + ", weight = " + basis + ", x = " + x);
    const std::string real = p.op({windows, bins, frames}, "slice_by_index",
                                  "begin = " + MilProgram::ints({0, 0, 0}) + ", end = " + MilProgram::ints({windows, bins, frames}) + ", x = " + x);
    const std::string imag = p.op({windows, bins, frames}, "slice_by_index",
                                  "begin = " + MilProgram::ints({0, bins, 0}) + ", end = " + MilProgram::ints({windows, 2 * bins, frames}) + ", x = " + x);
    const std::string real2 = p.op({windows, bins, frames}, "mul", "x = " + real + ", y = " + real);
    const std::string imag2 = p.op({windows, bins, frames}, "mul", "x = " + imag + ", y = " + imag);
    x = p.op({windows, bins, frames}, "add", "x = " + real2 + ", y = " + imag2);
    x = p.op({windows, bins, frames}, "sqrt", "x = " + x);

    struct Block {
        long in, out, stride;
    };
    long length = frames;
    int index = 0;
    for (const Block b : {Block{bins, 128, 1}, Block{128, 64, 2}, Block{64, 64, 2}, Block{64, 128, 1}}) {
        const std::string name = "encoder" + std::to_string(index++);
        const std::string weight = w(name + "_w", {b.out, b.in, 3}, 0.1f);
        const std::string bias = w(name + "_b", {b.out}, 0.05f);
        length = (length + 2 - 3) / b.stride + 1;
        x = p.op({windows, b.out, length}, "conv",
                 "bias = " + bias + ", dilations = " + MilProgram::ints({1}) + ", groups = int32(1), pad = " + MilProgram::ints({1, 1}) +
                     ", pad_type = string(\"custom\"), strides = " + MilProgram::ints({b.stride}) + ", weight = " + weight + ", x = " + x);
        x = p.op({windows, b.out, length}, "relu", "x = " + x);
    }
    x = p.op({windows, 1, state}, "reshape", "shape = " + MilProgram::ints({windows, 1, state}) + ", x = " + x);
    const std::string h0 = p.op({1, state}, "cast", "dtype = string(\"fp16\"), x = hidden_state");
    const std::string c0 = p.op({1, state}, "cast", "dtype = string(\"fp16\"), x = cell_state");
    const std::string wih = w("lstm_w_ih", {4 * state, state}, 0.08f);
    const std::string whh = w("lstm_w_hh", {4 * state, state}, 0.08f);
    const std::string bias = w("lstm_b", {4 * state}, 0.05f);
    const std::string head = p.text();
    const std::string lstm = "            " + MilProgram::type({windows, 1, state}) + " lstm_out, " + MilProgram::type({1, state}) +
                             " lstm_h, " + MilProgram::type({1, state}) + " lstm_c = lstm(activation = string(\"tanh\"), bias = " + bias +
                             ", cell_activation = string(\"tanh\"), direction = string(\"forward\"), initial_c = " + c0 +
                             ", initial_h = " + h0 + ", output_sequence = bool(true), recurrent_activation = string(\"sigmoid\"), weight_hh = " +
                             whh + ", weight_ih = " + wih + ", x = " + x + ")[name = string(\"lstm\")];\n";

    // The program writer has no multi-output statement: the LSTM line goes between what it wrote
    // before and after.
    x = p.op({windows, 1, state}, "relu", "x = lstm_out");
    const std::string decoderWeight = w("decoder_w", {1, state}, 0.1f);
    const std::string decoderBias = w("decoder_b", {1}, 0.1f);
    x = p.op({windows, 1, 1}, "linear", "bias = " + decoderBias + ", weight = " + decoderWeight + ", x = " + x);
    x = p.op({windows, 1, 1}, "sigmoid", "x = " + x);
    x = p.op({1, 1}, "reduce_max", "axes = " + MilProgram::ints({0}) + ", keep_dims = bool(false), x = " + x);
    p.named("vad_output", {1, 1}, "cast", "dtype = string(\"fp32\"), x = " + x, "fp32");
    p.named("new_hidden_state", {1, state}, "cast", "dtype = string(\"fp32\"), x = lstm_h", "fp32");
    p.named("new_cell_state", {1, state}, "cast", "dtype = string(\"fp32\"), x = lstm_c", "fp32");
    weights.close();
    const std::string tail = p.text().substr(head.size());

    std::ofstream mil(folder + "/model.mil");
    mil << "program(1.3)\n[buildInfo = dict<string, string>({{\"generator\", \"vad_bench\"}})]\n{\n"
        << "    func main<ios17>(tensor<fp32, [1, 4160]> audio_input, tensor<fp32, [1, 128]> hidden_state, "
           "tensor<fp32, [1, 128]> cell_state) {\n"
        << head << lstm << tail << "        } -> (vad_output, new_hidden_state, new_cell_state);\n}\n";
    std::ofstream(folder + "/coremldata.bin").close();
    return parameters;
}

}  // namespace benchsupport

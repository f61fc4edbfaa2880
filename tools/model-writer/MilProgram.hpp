#pragma once

#include "tools/model-writer/WeightFileWriter.hpp"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace modelwriter {

inline std::string dims(const std::vector<long>& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
    return s + "]";
}

/// Emits model.mil statements in the short spelling, fp16 throughout like converter output, with
/// the weights streamed into a weight file as random or given half floats.
class MilProgram {
public:
    explicit MilProgram(WeightFileWriter& weights) : weights_(weights) {}

    static std::string type(const std::vector<long>& shape, const char* dtype = "fp16") {
        return std::string("tensor<") + dtype + ", " + dims(shape) + ">";
    }
    static std::string ints(const std::vector<long>& v) { return "tensor<int32, [" + std::to_string(v.size()) + "]>(" + dims(v) + ")"; }

    std::string weight(const std::string& name, const std::vector<long>& shape, float scale) {
        std::uint64_t count = 1;
        for (long d : shape) count *= static_cast<std::uint64_t>(d);
        const auto offset = weights_.addRandomHalves(count, scale);
        return constant(name, shape, offset);
    }
    std::string values(const std::string& name, const std::vector<long>& shape, const std::vector<float>& v) {
        return constant(name, shape, weights_.addHalves(v));
    }
    std::string op(const std::vector<long>& shape, const std::string& opType, const std::string& args, const char* dtype = "fp16") {
        return named("v" + std::to_string(counter_++), shape, opType, args, dtype);
    }
    std::string named(const std::string& name, const std::vector<long>& shape, const std::string& opType, const std::string& args,
                      const char* dtype = "fp16") {
        text_ << "            " << type(shape, dtype) << " " << name << " = " << opType << "(" << args << ")[name = string(\"" << name
              << "\")];\n";
        return name;
    }
    /// A two-way split along `axis`; returns the two names.
    std::pair<std::string, std::string> split2(const std::vector<long>& shape, long axis, const std::string& in,
                                               const char* dtype = "fp16") {
        const std::string a = "v" + std::to_string(counter_++);
        const std::string b = "v" + std::to_string(counter_++);
        text_ << "            " << type(shape, dtype) << " " << a << ", " << type(shape, dtype) << " " << b << " = split(axis = int32(" << axis
              << "), num_splits = int32(2), x = " << in << ")[name = string(\"" << a << "\")];\n";
        return {a, b};
    }
    /// One forward lstm layer over x [steps, batch, in] with the converters' activations (sigmoid
    /// gates, tanh cell and output); returns the names of its three outputs: the sequence
    /// [steps, batch, hidden] (the last step alone unless `sequence`), h and c [batch, hidden].
    std::vector<std::string> lstm(long steps, long batch, long hidden, bool sequence, const std::string& x, const std::string& h0,
                                  const std::string& c0, const std::string& wih, const std::string& whh, const std::string& bias) {
        std::vector<std::string> names;
        for (int k = 0; k < 3; ++k) names.push_back("v" + std::to_string(counter_++));
        text_ << "            " << type({sequence ? steps : 1, batch, hidden}) << " " << names[0] << ", " << type({batch, hidden}) << " "
              << names[1] << ", " << type({batch, hidden}) << " " << names[2]
              << " = lstm(activation = string(\"tanh\"), bias = " << bias
              << ", cell_activation = string(\"tanh\"), direction = string(\"forward\"), initial_c = " << c0 << ", initial_h = " << h0
              << ", output_sequence = bool(" << (sequence ? "true" : "false") << "), recurrent_activation = string(\"sigmoid\"), weight_hh = "
              << whh << ", weight_ih = " << wih << ", x = " << x << ")[name = string(\"" << names[0] << "\")];\n";
        return names;
    }
    std::string text() const { return text_.str(); }
    /// The whole model.mil: one ios17 function `main` over `parameters` with these statements.
    std::string program(const std::string& generator, const std::string& parameters, const std::string& outputs) const {
        return "program(1.3)\n[buildInfo = dict<string, string>({{\"generator\", \"" + generator + "\"}})]\n{\n" +
               "    func main<ios17>(" + parameters + ") {\n" + text() + "        } -> (" + outputs + ");\n}\n";
    }

private:
    std::string constant(const std::string& name, const std::vector<long>& shape, std::uint64_t offset) {
        text_ << "            " << type(shape) << " " << name << " = const()[name = string(\"" << name << "\"), val = " << type(shape)
              << "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" << offset << ")))];\n";
        return name;
    }

    WeightFileWriter& weights_;
    std::ostringstream text_;
    long counter_ = 0;
};

}  // namespace modelwriter

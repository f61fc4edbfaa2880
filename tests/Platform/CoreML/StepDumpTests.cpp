// The steps small programs become after the loader's passes, one line per step as the step dump
// writes them: which merges each shape of program gets, and which it must not get. The merged
// results themselves are compared with unmerged runs by the tests of each merge.

#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/CoreML/Mil/FunctionBuilder.hpp"
#include "Platform/CoreML/Mil/Parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace coreml::mil {
namespace {

struct DumpCase {
    const char* name;
    const char* parameters;
    const char* body;
    const char* outputs;
    /// The steps where products convert their weights (to BF16, or to int8 without BF16 units),
    /// and where they do not (nullptr: the same).
    const char* prepared;
    const char* unprepared = nullptr;
};

// Weights made at load by a folded fill: large enough for products to convert them.
#define WEIGHT(name, rows, columns)                                                                          \
    "tensor<fp32, [" #rows ", " #columns "]> " name " = fill(shape = tensor<int32, [2]>([" #rows ", " #columns \
    "]), value = fp32(0.01))[name = string(\"" name "\")];\n"

const DumpCase kCases[] = {
    {"a step whose result nothing reads is left out",
     "tensor<fp32, [4, 8]> x",
     "tensor<fp32, [4, 8]> dead = relu(x = x)[name = string(\"dead\")];\n"
     "tensor<fp32, [4, 8]> y = sigmoid(x = x)[name = string(\"y\")];\n",
     "y",
     "y = sigmoid(x)\n"},
    {"a linear layer applies the relu after it",
     "tensor<fp32, [1, 16, 128]> x",
     WEIGHT("w", 256, 128)
     "tensor<fp32, [1, 16, 256]> h = linear(weight = w, x = x)[name = string(\"h\")];\n"
     "tensor<fp32, [1, 16, 256]> y = relu(x = h)[name = string(\"y\")];\n",
     "y",
     "h = linear+relu(x)\ny = pass(h)\n",
     "h = linear(x)\ny = relu(h)\n"},
    {"a linear layer whose result is read twice keeps its activation apart",
     "tensor<fp32, [1, 16, 128]> x",
     WEIGHT("w", 256, 128)
     "tensor<fp32, [1, 16, 256]> h = linear(weight = w, x = x)[name = string(\"h\")];\n"
     "tensor<fp32, [1, 16, 256]> y = relu(x = h)[name = string(\"y\")];\n",
     "y, h",
     "h = linear(x)\ny = relu(h)\n"},
    {"linear layers that read one input become one product",
     "tensor<fp32, [1, 16, 128]> x",
     WEIGHT("wq", 128, 128) WEIGHT("wk", 128, 128) WEIGHT("wv", 128, 128)
     "tensor<fp32, [1, 16, 128]> q = linear(weight = wq, x = x)[name = string(\"q\")];\n"
     "tensor<fp32, [1, 16, 128]> k = linear(weight = wk, x = x)[name = string(\"k\")];\n"
     "tensor<fp32, [1, 16, 128]> v = linear(weight = wv, x = x)[name = string(\"v\")];\n",
     "q, k, v",
     "q, k, v = linear*3(x)\n",
     "q = linear(x)\nk = linear(x)\nv = linear(x)\n"},
    {"a residual block's add and the layer norm of its sum go into its last product",
     "tensor<fp32, [1, 16, 128]> x",
     WEIGHT("w", 128, 128)
     "tensor<fp32, [1, 16, 128]> h = linear(weight = w, x = x)[name = string(\"h\")];\n"
     "tensor<fp32, [1, 16, 128]> s = add(x = x, y = h)[name = string(\"s\")];\n"
     "tensor<fp32, [1, 16, 128]> y = layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = fp32(0.00001), x = s)[name = "
     "string(\"y\")];\n",
     "y",
     "h, y = linear+add+layer_norm(x, x)\ns = pass(h)\n",
     "h = linear(x)\ns = add(x, h)\ny = layer_norm(s)\n"},
    {"a residual add of a broadcast addend stays apart",
     "tensor<fp32, [1, 16, 128]> x, tensor<fp32, [1, 1, 128]> b",
     WEIGHT("w", 128, 128)
     "tensor<fp32, [1, 16, 128]> h = linear(weight = w, x = x)[name = string(\"h\")];\n"
     "tensor<fp32, [1, 16, 128]> y = add(x = h, y = b)[name = string(\"y\")];\n",
     "y",
     "h = linear(x)\ny = add(h, b)\n"},
    {"attention's products, scaling and softmax become one step",
     "tensor<fp32, [4, 16, 32]> q, tensor<fp32, [4, 20, 32]> k, tensor<fp32, [4, 20, 32]> v",
     "tensor<fp32, [4, 16, 20]> s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = q, y = k)[name = "
     "string(\"s\")];\n"
     "tensor<fp32, [4, 16, 20]> t = mul(x = s, y = fp32(0.125))[name = string(\"t\")];\n"
     "tensor<fp32, [4, 16, 20]> p = softmax(axis = int32(-1), x = t)[name = string(\"p\")];\n"
     "tensor<fp32, [4, 16, 32]> y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = p, y = v)[name = "
     "string(\"y\")];\n",
     "y",
     "y = attention(q, k, v)\n"},
    {"attention whose probabilities are returned stays apart",
     "tensor<fp32, [4, 16, 32]> q, tensor<fp32, [4, 20, 32]> k, tensor<fp32, [4, 20, 32]> v",
     "tensor<fp32, [4, 16, 20]> s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = q, y = k)[name = "
     "string(\"s\")];\n"
     "tensor<fp32, [4, 16, 20]> t = mul(x = s, y = fp32(0.125))[name = string(\"t\")];\n"
     "tensor<fp32, [4, 16, 20]> p = softmax(axis = int32(-1), x = t)[name = string(\"p\")];\n"
     "tensor<fp32, [4, 16, 32]> y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = p, y = v)[name = "
     "string(\"y\")];\n",
     "y, p",
     "s = matmul(q, k)\nt = pass(s)\np = softmax+scale(t)\ny = matmul(p, v)\n"},
    {"a split into heads is read through strides by its matmul",
     "tensor<fp32, [16, 4, 32]> q, tensor<fp32, [4, 32, 20]> k",
     "tensor<fp32, [4, 16, 32]> h = transpose(perm = tensor<int32, [3]>([1, 0, 2]), x = q)[name = string(\"h\")];\n"
     "tensor<fp32, [4, 16, 20]> y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = h, y = k)[name = "
     "string(\"y\")];\n",
     "y",
     "h = relabel(q)\ny = matmul(h, k)\n"},
    {"a transpose read by two steps copies",
     "tensor<fp32, [16, 4, 32]> q, tensor<fp32, [4, 32, 20]> k",
     "tensor<fp32, [4, 16, 32]> h = transpose(perm = tensor<int32, [3]>([1, 0, 2]), x = q)[name = string(\"h\")];\n"
     "tensor<fp32, [4, 16, 20]> y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = h, y = k)[name = "
     "string(\"y\")];\n",
     "y, h",
     "h = transpose(q)\ny = matmul(h, k)\n"},
    {"pads and slices of fixed shapes become one copy",
     "tensor<fp32, [2, 10]> x",
     "tensor<fp32, [2, 13]> p = pad(x = x, pad = tensor<int32, [2]>([1, 2]), mode = string(\"constant\"), constant_val = "
     "fp32(-1))[name = string(\"p\")];\n"
     "tensor<fp32, [2, 11]> y = slice_by_index(x = p, begin = tensor<int32, [2]>([0, 2]), end = tensor<int32, [2]>([2, "
     "13]))[name = string(\"y\")];\n",
     "y",
     "y = rearrange(x)\n"},
    {"a convolution writes the add and relu after it",
     "tensor<fp32, [1, 64, 16, 16]> x",
     "tensor<fp32, [64, 64, 3, 3]> w = fill(shape = tensor<int32, [4]>([64, 64, 3, 3]), value = fp32(0.01))[name = string(\"w\")];\n"
     "tensor<fp32, [1, 64, 16, 16]> c = conv(dilations = tensor<int32, [2]>([1, 1]), groups = int32(1), pad = tensor<int32, [4]>([1, 1, 1, 1]), "
     "pad_type = string(\"custom\"), strides = tensor<int32, [2]>([1, 1]), weight = w, x = x)[name = string(\"c\")];\n"
     "tensor<fp32, [1, 64, 16, 16]> s = add(x = c, y = x)[name = string(\"s\")];\n"
     "tensor<fp32, [1, 64, 16, 16]> y = relu(x = s)[name = string(\"y\")];\n",
     "y",
     "c = conv+add+relu(x, x)\ns = pass(c, x)\ny = pass(s)\n",
     "c = conv(x)\ns = add(c, x)\ny = relu(s)\n"},
    {"a pointwise convolution between [T, C] layers reads and writes them time-major",
     "tensor<fp32, [1, 40, 128]> x",
     "tensor<fp32, [128, 128, 1]> w = fill(shape = tensor<int32, [3]>([128, 128, 1]), value = fp32(0.01))[name = string(\"w\")];\n"
     "tensor<fp32, [1, 128, 40]> xt = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x)[name = string(\"xt\")];\n"
     "tensor<fp32, [1, 128, 40]> c = conv(dilations = tensor<int32, [1]>([1]), groups = int32(1), pad_type = string(\"valid\"), "
     "strides = tensor<int32, [1]>([1]), weight = w, x = xt)[name = string(\"c\")];\n"
     "tensor<fp32, [1, 40, 128]> y = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = c)[name = string(\"y\")];\n",
     "y",
     "xt = relabel(x)\nc = conv(xt)\ny = relabel(c)\n",
     "xt = relabel(x)\nc = conv(xt)\ny = transpose(c)\n"},
    {"a depthwise convolution applies the batch norm and silu after it",
     "tensor<fp32, [1, 64, 32]> x",
     "tensor<fp32, [64, 1, 3]> w = fill(shape = tensor<int32, [3]>([64, 1, 3]), value = fp32(0.1))[name = string(\"w\")];\n"
     "tensor<fp32, [64]> mean = fill(shape = tensor<int32, [1]>([64]), value = fp32(0.5))[name = string(\"mean\")];\n"
     "tensor<fp32, [64]> variance = fill(shape = tensor<int32, [1]>([64]), value = fp32(2))[name = string(\"variance\")];\n"
     "tensor<fp32, [1, 64, 32]> c = conv(dilations = tensor<int32, [1]>([1]), groups = int32(64), pad = tensor<int32, [2]>([1, 1]), "
     "pad_type = string(\"custom\"), strides = tensor<int32, [1]>([1]), weight = w, x = x)[name = string(\"c\")];\n"
     "tensor<fp32, [1, 64, 32]> n = batch_norm(epsilon = fp32(0.00001), mean = mean, variance = variance, x = c)[name = "
     "string(\"n\")];\n"
     "tensor<fp32, [1, 64, 32]> y = silu(x = n)[name = string(\"y\")];\n",
     "y",
     "c = conv+batch_norm+silu(x)\nn = pass(c)\ny = pass(n)\n"},
};

std::string stepDump(const DumpCase& c) {
    const std::string text = std::string("program(1.3)\n{\n    func main<ios18>(") + c.parameters + ") {\n" + c.body +
                             "    } -> (" + c.outputs + ");\n}\n";
    const std::filesystem::path file = "step-dump.mil";
    const Program program = parseProgram(text, file);
    WeightStore weights(std::filesystem::temp_directory_path());
    FunctionBuilder builder(program.functions.at(0), file, weights);
    std::string dump;
    builder.build(&dump);
    return dump;
}

TEST(StepDump, SmallProgramsBecomeTheirExpectedSteps) {
    for (const DumpCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const bool prepared = compute::reducedPrecisionPrepared();
        EXPECT_EQ(stepDump(c), prepared || !c.unprepared ? c.prepared : c.unprepared);
    }
}

}  // namespace
}  // namespace coreml::mil

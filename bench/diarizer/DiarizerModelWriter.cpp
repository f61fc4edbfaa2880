#include "DiarizerModelWriter.hpp"

#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace benchsupport {

using modelwriter::MilProgram;
using modelwriter::WeightFileWriter;

namespace {

std::string ints(const std::vector<long>& v) { return MilProgram::ints(v); }
/// A tensor type; a dimension of -1 is flexible ("?").
std::string type(const std::vector<long>& shape, const char* dtype = "fp16") {
    std::string text = std::string("tensor<") + dtype + ", [";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + (shape[k] < 0 ? std::string("?") : std::to_string(shape[k]));
    return text + "]>";
}

/// The function attribute declaring the first dimension of each input flexible from 1 to 32
/// (the rest fixed), as the converter writes it for models with a flexible batch.
std::string flexibleBatch(const std::vector<std::pair<std::string, std::vector<long>>>& inputs) {
    std::string shapes, ranges;
    for (const auto& [input, rest] : inputs) {
        std::string shape = "[1", range = "[[1, 32]";
        for (long d : rest) {
            shape += ", " + std::to_string(d);
            range += ", [" + std::to_string(d) + ", " + std::to_string(d) + "]";
        }
        shapes += (shapes.empty() ? "{\"" : ", {\"") + input + "\", " + shape + "]}";
        ranges += (ranges.empty() ? "{\"" : ", {\"") + input + "\", " + range + "]}";
    }
    return " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
           "dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {" + shapes + "}), (\"RangeDims\", {" + ranges + "})))]";
}

/// model.mil statements in fp16 like converter output, with random weights streamed to disk.
/// (The shared MilProgram emits single-output statements only; the LSTM has three outputs.)
class Writer {
public:
    explicit Writer(const std::string& folder) : folder_(folder) {
        std::filesystem::create_directories(folder + "/weights");
        weights_ = std::make_unique<modelwriter::WeightFileWriter>(folder + "/weights/weight.bin");
    }

    std::string w(const std::vector<long>& shape, float scale) {
        std::uint64_t n = 1;
        for (long x : shape) n *= static_cast<std::uint64_t>(x);
        parameters += n;
        return constant(shape, weights_->addRandomHalves(n, scale));
    }
    std::string values(const std::vector<long>& shape, const std::vector<float>& v) {
        return constant(shape, weights_->addHalves(v));
    }
    std::string op(const std::vector<long>& shape, const std::string& opType, const std::string& args, const char* dtype = "fp16") {
        const std::string name = next();
        line(type(shape, dtype) + " " + name + " = " + opType + "(" + args + ")[name = string(\"" + name + "\")];");
        return name;
    }
    std::string next() { return "v" + std::to_string(counter_++); }
    void line(const std::string& text) { text_ << "            " << text << "\n"; }

    std::uint64_t finish(const std::string& params, const std::string& outputs, const std::string& attributes = "") {
        weights_->close();
        weights_.reset();
        std::ofstream mil(folder_ + "/model.mil");
        mil << "program(1.3)\n[buildInfo = dict<string, string>({{\"coremltools-version\", \"8.1\"}})]\n{\n"
            << "    func main<ios17>(" << params << ")" << attributes << " {\n"
            << text_.str() << "        } -> (" << outputs << ");\n}\n";
        std::ofstream(folder_ + "/coremldata.bin").put('\0');
        return parameters;
    }

    std::uint64_t parameters = 0;

private:
    std::string constant(const std::vector<long>& shape, std::uint64_t offset) {
        const std::string name = next();
        line(type(shape) + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type(shape) +
             "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))];");
        return name;
    }

    std::string folder_;
    std::unique_ptr<modelwriter::WeightFileWriter> weights_;
    std::ostringstream text_;
    long counter_ = 0;
};

const std::string valid1 = "pad_type = string(\"valid\"), pad = tensor<int32, [2]>([0, 0])";

}  // namespace

std::uint64_t writeSegmentationModel(const std::string& folder, bool flexibleBatchSize) {
    Writer m(folder);
    const long B = flexibleBatchSize ? -1 : 1;
    auto conv1d = [&](const std::string& x, long in, long out, long kernel, long stride, long length) {
        return m.op({B, out, length}, "conv",
                    "dilations = " + ints({1}) + ", groups = int32(1), " + valid1 + ", strides = " + ints({stride}) +
                        ", weight = " + m.w({out, in, kernel}, 0.05f) + ", x = " + x);
    };
    auto poolNormAct = [&](const std::string& x, long channels, long length) {
        std::string y = m.op({B, channels, length}, "max_pool", "kernel_sizes = " + ints({3}) + ", " + valid1 + ", strides = " + ints({3}) + ", x = " + x);
        y = m.op({B, channels, length}, "instance_norm",
                 "beta = " + m.w({channels}, 0.1f) + ", epsilon = fp16(0x1.5p-17), gamma = " + m.w({channels}, 1.0f) + ", x = " + y);
        return m.op({B, channels, length}, "leaky_relu", "alpha = fp16(0x1.47cp-7), x = " + y);
    };
    std::string x = m.op({B, 1, 160000}, "cast", "dtype = string(\"fp16\"), x = audio");
    x = conv1d(x, 1, 80, 251, 10, 15975);
    x = m.op({B, 80, 15975}, "abs", "x = " + x);
    x = poolNormAct(x, 80, 5325);
    x = conv1d(x, 80, 60, 5, 1, 5321);
    x = poolNormAct(x, 60, 1773);
    x = conv1d(x, 60, 60, 5, 1, 1769);
    x = poolNormAct(x, 60, 589);
    x = m.op({589, B, 60}, "transpose", "perm = " + ints({2, 0, 1}) + ", x = " + x);
    // Zero initial states of the batch's size: a fixed one for batch 1, else made from the input.
    std::string h0 = m.values({1, 256}, std::vector<float>(256, 0.0f));
    if (flexibleBatchSize) {
        const std::string first = m.op({1, B, 60}, "slice_by_index", "begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 0, 0}) +
                                                                         ", end_mask = tensor<bool, [3]>([false, true, true]), x = " + x);
        const std::string rows = m.op({B, 60}, "squeeze", "axes = " + ints({0}) + ", x = " + first);
        h0 = m.op({B, 256}, "linear", "weight = " + m.values({256, 60}, std::vector<float>(256 * 60, 0.0f)) + ", x = " + rows);
    }
    long in = 60;
    for (int layer = 0; layer < 4; ++layer) {
        const std::string args = "bias = " + m.w({512}, 0.1f) + ", bias_back = " + m.w({512}, 0.1f) +
                                 ", direction = string(\"bidirectional\"), initial_c = " + h0 + ", initial_h = " + h0 +
                                 ", output_sequence = bool(true), weight_hh = " + m.w({512, 128}, 0.08f) +
                                 ", weight_hh_back = " + m.w({512, 128}, 0.08f) + ", weight_ih = " + m.w({512, in}, 0.08f) +
                                 ", weight_ih_back = " + m.w({512, in}, 0.08f) + ", x = " + x;
        const std::string y = m.next(), h = m.next(), c = m.next();
        m.line(type({589, B, 256}) + " " + y + ", " + type({B, 256}) + " " + h + ", " + type({B, 256}) + " " + c + " = lstm(" + args +
               ")[name = string(\"" + y + "\")];");
        x = y;
        in = 256;
    }
    x = m.op({B, 589, 256}, "transpose", "perm = " + ints({1, 0, 2}) + ", x = " + x);
    x = m.op({B, 589, 128}, "linear", "bias = " + m.w({128}, 0.1f) + ", weight = " + m.w({128, 256}, 0.06f) + ", x = " + x);
    x = m.op({B, 589, 128}, "leaky_relu", "alpha = fp16(0x1.47cp-7), x = " + x);
    x = m.op({B, 589, 128}, "linear", "bias = " + m.w({128}, 0.1f) + ", weight = " + m.w({128, 128}, 0.09f) + ", x = " + x);
    x = m.op({B, 589, 128}, "leaky_relu", "alpha = fp16(0x1.47cp-7), x = " + x);
    // Random weights would answer "nobody speaks" everywhere and leave the embedding network idle;
    // a bias towards the single-speaker classes makes every local speaker talk in about a third
    // of the frames, the heaviest load a chunk can bring (three embeddings).
    x = m.op({B, 589, 7}, "linear", "bias = " + m.values({7}, {-2, 1, 1, 1, -2, -2, -2}) + ", weight = " + m.w({7, 128}, 0.5f) + ", x = " + x);
    const std::string lse = m.op({B, 589, 1}, "reduce_log_sum_exp", "axes = " + ints({-1}) + ", keep_dims = bool(true), x = " + x);
    x = m.op({B, 589, 7}, "sub", "x = " + x + ", y = " + lse);
    m.line(type({B, 589, 7}, "fp32") + " segments = cast(dtype = string(\"fp32\"), x = " + x + ")[name = string(\"segments\")];");
    return m.finish(type({B, 1, 160000}, "fp32") + " audio", "segments", flexibleBatchSize ? flexibleBatch({{"audio", {1, 160000}}}) : "");
}

namespace {

constexpr long fbankFrames = 998, fbankBins = 257, fbankMels = 80, maskFrames = 589;

/// The 80-bin log filterbank of `waveform` [B, 1, 160000] fp16: cosine and sine projections of
/// 400-sample windows every 160 samples, power, a mel-like projection, log. Returns [B, 998, 80].
std::string filterbank(Writer& m, long B, const std::string& waveform) {
    constexpr long T = fbankFrames, BINS = fbankBins, MELS = fbankMels;
    std::string x = m.op({B, 2 * BINS, T}, "conv",
                         "dilations = " + ints({1}) + ", groups = int32(1), " + valid1 + ", strides = " + ints({160}) +
                             ", weight = " + m.w({2 * BINS, 1, 400}, 0.05f) + ", x = " + waveform);
    x = m.op({B, 2 * BINS, T}, "mul", "x = " + x + ", y = " + x);
    x = m.op({B, 2, BINS, T}, "reshape", "shape = " + ints({B, 2, BINS, T}) + ", x = " + x);
    x = m.op({B, BINS, T}, "reduce_sum", "axes = " + ints({1}) + ", keep_dims = bool(false), x = " + x);
    x = m.op({B, T, BINS}, "transpose", "perm = " + ints({0, 2, 1}) + ", x = " + x);
    x = m.op({B, T, MELS}, "linear", "weight = " + m.w({MELS, BINS}, 0.05f) + ", x = " + x);
    return m.op({B, T, MELS}, "log", "epsilon = fp16(0x1p-10), x = " + x);
}

/// The ResNet34 speaker network over `fbank` [B, 998, 80] fp16 with mask-weighted statistics
/// pooling by `mask` [B, 589] (fp32 input) and a 256-value projection. Returns [B, 256] fp16.
std::string resnetEmbedding(Writer& m, long B, const std::string& fbank, const std::string& maskInput) {
    constexpr long T = fbankFrames, MELS = fbankMels;
    std::string x = m.op({B, 1, T, MELS}, "expand_dims", "axes = " + ints({1}) + ", x = " + fbank);
    auto conv2d = [&](const std::string& in, long cin, long cout, long kernel, long stride, long h, long wd) {
        const long pad = kernel / 2;
        return m.op({B, cout, h, wd}, "conv",
                    "bias = " + m.w({cout}, 0.05f) + ", dilations = " + ints({1, 1}) + ", groups = int32(1), pad = " +
                        ints({pad, pad, pad, pad}) + ", pad_type = string(\"custom\"), strides = " + ints({stride, stride}) +
                        ", weight = " + m.w({cout, cin, kernel, kernel}, 0.6f / static_cast<float>(kernel * kernel * cin)) + ", x = " + in);
    };
    long h = T, wd = MELS;
    x = m.op({B, 32, h, wd}, "relu", "x = " + conv2d(x, 1, 32, 3, 1, h, wd));
    long channels = 32;
    const long widths[] = {32, 64, 128, 256}, blocks[] = {3, 4, 6, 3}, strides[] = {1, 2, 2, 2};
    for (int stage = 0; stage < 4; ++stage) {
        for (long b = 0; b < blocks[stage]; ++b) {
            const long stride = b == 0 ? strides[stage] : 1;
            const long out = widths[stage];
            const long oh = (h + 2 - 3) / stride + 1, ow = (wd + 2 - 3) / stride + 1;
            std::string y = m.op({B, out, oh, ow}, "relu", "x = " + conv2d(x, channels, out, 3, stride, oh, ow));
            y = conv2d(y, out, out, 3, 1, oh, ow);
            std::string shortcut = x;
            if (stride != 1 || channels != out) {
                shortcut = m.op({B, out, oh, ow}, "conv",
                                "dilations = " + ints({1, 1}) + ", groups = int32(1), pad = " + ints({0, 0, 0, 0}) +
                                    ", pad_type = string(\"valid\"), strides = " + ints({stride, stride}) + ", weight = " +
                                    m.w({out, channels, 1, 1}, 0.5f / static_cast<float>(channels)) + ", x = " + x);
            }
            x = m.op({B, out, oh, ow}, "relu", "x = " + m.op({B, out, oh, ow}, "add", "x = " + y + ", y = " + shortcut));
            h = oh;
            wd = ow;
            channels = out;
        }
    }
    // [B, 256, 125 frames, 10 bins] -> [B, 2560, 125].
    x = m.op({B, channels, wd, h}, "transpose", "perm = " + ints({0, 1, 3, 2}) + ", x = " + x);
    const long features = channels * wd;
    x = m.op({B, features, h}, "reshape", "shape = " + ints({B, features, h}) + ", x = " + x);
    // The 589 mask frames onto the 125 feature frames (nearest frame).
    std::vector<float> pick(static_cast<std::size_t>(h * maskFrames), 0.0f);
    for (long t = 0; t < h; ++t) pick[static_cast<std::size_t>(t * maskFrames + (t * maskFrames) / h)] = 1.0f;
    std::string mask = m.op({B, maskFrames}, "cast", "dtype = string(\"fp16\"), x = " + maskInput);
    mask = m.op({B, h}, "linear", "weight = " + m.values({h, maskFrames}, pick) + ", x = " + mask);
    mask = m.op({B, 1, h}, "expand_dims", "axes = " + ints({1}) + ", x = " + mask);
    const std::string total = m.op({B, 1}, "reduce_sum", "axes = " + ints({2}) + ", keep_dims = bool(false), x = " + mask);
    const std::string weight = m.op({B, 1}, "add", "x = " + total + ", y = fp16(0x1p-10)");
    const std::string sum = m.op({B, features}, "reduce_sum", "axes = " + ints({2}) + ", keep_dims = bool(false), x = " +
                                                                 m.op({B, features, h}, "mul", "x = " + x + ", y = " + mask));
    const std::string mean = m.op({B, features}, "real_div", "x = " + sum + ", y = " + weight);
    const std::string dev = m.op({B, features, h}, "sub", "x = " + x + ", y = " + m.op({B, features, 1}, "expand_dims", "axes = " + ints({2}) + ", x = " + mean));
    const std::string sq = m.op({B, features, h}, "mul", "x = " + m.op({B, features, h}, "mul", "x = " + dev + ", y = " + dev) + ", y = " + mask);
    const std::string var = m.op({B, features}, "real_div", "x = " + m.op({B, features}, "reduce_sum", "axes = " + ints({2}) + ", keep_dims = bool(false), x = " + sq) + ", y = " + weight);
    const std::string std = m.op({B, features}, "sqrt", "x = " + m.op({B, features}, "add", "x = " + var + ", y = fp16(0x1p-10)"));
    x = m.op({B, 2 * features}, "concat", "axis = int32(1), interleave = bool(false), values = (" + mean + ", " + std + ")");
    return m.op({B, 256}, "linear", "bias = " + m.w({256}, 0.05f) + ", weight = " + m.w({256, 2 * features}, 0.02f) + ", x = " + x);
}

}  // namespace

std::uint64_t writeEmbeddingModel(const std::string& folder) {
    Writer m(folder);
    constexpr long B = 3;
    std::string x = m.op({B, 160000}, "cast", "dtype = string(\"fp16\"), x = waveform");
    x = m.op({B, 1, 160000}, "reshape", "shape = " + ints({B, 1, 160000}) + ", x = " + x);
    x = resnetEmbedding(m, B, filterbank(m, B, x), "mask");
    m.line(type({B, 256}, "fp32") + " embedding = cast(dtype = string(\"fp32\"), x = " + x + ")[name = string(\"embedding\")];");
    return m.finish("tensor<fp32, [3, 160000]> waveform, tensor<fp32, [3, 589]> mask", "embedding");
}

std::uint64_t writeFilterbankModel(const std::string& folder) {
    Writer m(folder);
    std::string x = m.op({1, 1, 160000}, "cast", "dtype = string(\"fp16\"), x = audio");
    x = filterbank(m, 1, x);
    m.line(type({1, fbankFrames, fbankMels}, "fp32") + " fbank_features = cast(dtype = string(\"fp32\"), x = " + x +
           ")[name = string(\"fbank_features\")];");
    return m.finish("tensor<fp32, [1, 1, 160000]> audio", "fbank_features");
}

std::uint64_t writeSpeakerEmbeddingModel(const std::string& folder) {
    Writer m(folder);
    constexpr long B = -1;
    const std::string features = m.op({B, fbankFrames, fbankMels}, "cast", "dtype = string(\"fp16\"), x = fbank_features");
    const std::string x = resnetEmbedding(m, B, features, "weights");
    m.line(type({B, 256}, "fp32") + " embedding = cast(dtype = string(\"fp32\"), x = " + x + ")[name = string(\"embedding\")];");
    return m.finish(type({B, fbankFrames, fbankMels}, "fp32") + " fbank_features, " + type({B, maskFrames}, "fp32") + " weights", "embedding",
                    flexibleBatch({{"fbank_features", {fbankFrames, fbankMels}}, {"weights", {maskFrames}}}));
}

std::uint64_t writePldaModel(const std::string& folder) {
    Writer m(folder);
    std::string x = m.op({-1, 256}, "cast", "dtype = string(\"fp16\"), x = embeddings");
    x = m.op({-1, 256}, "sub", "x = " + x + ", y = " + m.w({256}, 0.05f));
    x = m.op({-1, 128}, "linear", "bias = " + m.w({128}, 0.05f) + ", weight = " + m.w({128, 256}, 0.0625f) + ", x = " + x);
    m.line(type({-1, 128}, "fp32") + " rho = cast(dtype = string(\"fp32\"), x = " + x + ")[name = string(\"rho\")];");
    return m.finish(type({-1, 256}, "fp32") + " embeddings", "rho", flexibleBatch({{"embeddings", {256}}}));
}

}  // namespace benchsupport

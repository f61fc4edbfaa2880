#include "Qwen3ModelWriter.hpp"

#include "tools/model-writer/MilProgram.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

namespace benchsupport {

using modelwriter::MilProgram;

namespace {

// Stand-ins for the flexible lengths; written as "?" in the program's types.
constexpr long T = 999991, K = 999992;

std::string flexible(std::string text) {
    text = std::regex_replace(text, std::regex("999991"), "?");
    return std::regex_replace(text, std::regex("999992"), "?");
}

struct Writer {
    modelwriter::WeightFileWriter& weights;
    MilProgram& p;
    std::uint64_t parameters = 0;

    std::string w(const std::string& name, const std::vector<long>& shape, float scale) {
        std::uint64_t n = 1;
        for (long x : shape) n *= static_cast<std::uint64_t>(x);
        parameters += n;
        return p.weight(name, shape, scale);
    }
    std::string linear(const std::vector<long>& shape, const std::string& x, const std::string& name, long out, long in) {
        return p.op(shape, "linear", "weight = " + w(name, {out, in}, 0.02f) + ", x = " + x);
    }
    std::string rmsNorm(const std::vector<long>& shape, const std::string& x, const std::string& name) {
        std::vector<long> reduced = shape;
        reduced.back() = 1;
        const std::string sq = p.op(shape, "mul", "x = " + x + ", y = " + x);
        const std::string mean = p.op(reduced, "reduce_mean", "axes = " + MilProgram::ints({-1}) + ", keep_dims = bool(true), x = " + sq);
        const std::string eps = p.op(reduced, "add", "x = " + mean + ", y = fp16(0x1p-14)");
        const std::string r = p.op(reduced, "rsqrt", "x = " + eps);
        const std::string normed = p.op(shape, "mul", "x = " + x + ", y = " + r);
        return p.op(shape, "mul", "x = " + normed + ", y = " + w(name, {shape.back()}, 1.0f));
    }
    /// [1, n, heads*dim] -> [1, heads, n, dim]
    std::string heads(const std::string& x, long n, long count, long dim) {
        const std::string r = p.op({1, n, count, dim}, "reshape", "shape = " + MilProgram::ints({1, -1, count, dim}) + ", x = " + x);
        return p.op({1, count, n, dim}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + r);
    }
    std::string merge(const std::string& x, long n, long count, long dim) {
        const std::string t = p.op({1, n, count, dim}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + x);
        return p.op({1, n, count * dim}, "reshape", "shape = " + MilProgram::ints({1, -1, count * dim}) + ", x = " + t);
    }
    std::string rotate(const std::string& x, long count, const std::string& cos, const std::string& sin) {
        const auto [a, b] = p.split2({1, count, T, 64}, -1, x);
        const std::string nb = p.op({1, count, T, 64}, "mul", "x = " + b + ", y = fp16(-0x1p+0)");
        const std::string half = p.op({1, count, T, 128}, "concat", "axis = int32(-1), interleave = bool(false), values = (" + nb + ", " + a + ")");
        const std::string c = p.op({1, count, T, 128}, "mul", "x = " + x + ", y = " + cos);
        const std::string s = p.op({1, count, T, 128}, "mul", "x = " + half + ", y = " + sin);
        return p.op({1, count, T, 128}, "add", "x = " + c + ", y = " + s);
    }
};

void writeFolder(const std::string& folder, const std::string& params, const std::string& outputs, const std::string& body,
                 const std::string& attrs = "") {
    std::ofstream mil(folder + "/model.mil");
    mil << "program(1.3)\n[buildInfo = dict<string, string>({{\"generator\", \"qwen3_bench\"}})]\n{\n"
        << "    func main<ios18>(" << params << ")" << attrs << " {\n" << body << "        } -> (" << outputs << ");\n}\n";
    std::ofstream(folder + "/coremldata.bin").close();
}

std::uint64_t writeEncoder(const std::string& folder) {
    std::filesystem::create_directories(folder + "/weights");
    modelwriter::WeightFileWriter weights(folder + "/weights/weight.bin");
    MilProgram p(weights);
    Writer wr{weights, p};
    constexpr long width = 896, headCount = 14, dim = 64, mlp = 3584, rows = 13;
    std::string x = p.op({1, 128, 100}, "cast", "dtype = string(\"fp16\"), x = mel_input");
    long length = 100, channels = 128;
    for (int k = 0; k < 3; ++k) {
        length = (length + 1) / 2;
        x = p.op({1, width, length}, "conv",
                 "bias = " + wr.w("conv" + std::to_string(k) + "_b", {width}, 0.01f) + ", dilations = " + MilProgram::ints({1}) +
                     ", groups = int32(1), pad = " + MilProgram::ints({1, 1}) + ", pad_type = string(\"custom\"), strides = " +
                     MilProgram::ints({2}) + ", weight = " + wr.w("conv" + std::to_string(k) + "_w", {width, channels, 3}, 0.02f) +
                     ", x = " + x);
        x = p.op({1, width, length}, "gelu", "mode = string(\"EXACT\"), x = " + x);
        channels = width;
    }
    x = p.op({1, rows, width}, "transpose", "perm = " + MilProgram::ints({0, 2, 1}) + ", x = " + x);
    for (int l = 0; l < 18; ++l) {
        const std::string L = "enc" + std::to_string(l) + "_";
        const std::string n = wr.rmsNorm({1, rows, width}, x, L + "norm1");
        const std::string q = wr.heads(wr.linear({1, rows, width}, n, L + "q", width, width), rows, headCount, dim);
        const std::string k = wr.heads(wr.linear({1, rows, width}, n, L + "k", width, width), rows, headCount, dim);
        const std::string v = wr.heads(wr.linear({1, rows, width}, n, L + "v", width, width), rows, headCount, dim);
        const std::string a = p.op({1, headCount, rows, dim}, "scaled_dot_product_attention", "key = " + k + ", query = " + q + ", value = " + v);
        x = p.op({1, rows, width}, "add", "x = " + x + ", y = " + wr.linear({1, rows, width}, wr.merge(a, rows, headCount, dim), L + "o", width, width));
        const std::string n2 = wr.rmsNorm({1, rows, width}, x, L + "norm2");
        const std::string h = p.op({1, rows, mlp}, "gelu", "mode = string(\"EXACT\"), x = " + wr.linear({1, rows, mlp}, n2, L + "fc1", mlp, width));
        x = p.op({1, rows, width}, "add", "x = " + x + ", y = " + wr.linear({1, rows, width}, h, L + "fc2", width, mlp));
    }
    x = wr.linear({1, rows, 1024}, wr.rmsNorm({1, rows, width}, x, "enc_norm"), "enc_proj", 1024, width);
    p.named("audio_features", {1, rows, 1024}, "cast", "dtype = string(\"fp32\"), x = " + x, "fp32");
    weights.close();
    writeFolder(folder, "tensor<fp32, [1, 128, 100]> mel_input", "audio_features", p.text());
    return wr.parameters;
}

std::uint64_t writeDecoder(const std::string& folder) {
    std::filesystem::create_directories(folder + "/weights");
    modelwriter::WeightFileWriter weights(folder + "/weights/weight.bin");
    MilProgram p(weights);
    Writer wr{weights, p};
    constexpr long width = 1024, qHeads = 16, kvHeads = 8, dim = 128, mlp = 3072, vocab = 151936, cache = 512, layers = 28;
    std::string x = p.op({1, T, width}, "cast", "dtype = string(\"fp16\"), x = hidden_states");
    const std::string cos = p.op({1, 1, T, dim}, "expand_dims", "axes = " + MilProgram::ints({1}) + ", x = " +
                                                                 p.op({1, T, dim}, "cast", "dtype = string(\"fp16\"), x = position_cos"));
    const std::string sin = p.op({1, 1, T, dim}, "expand_dims", "axes = " + MilProgram::ints({1}) + ", x = " +
                                                                 p.op({1, T, dim}, "cast", "dtype = string(\"fp16\"), x = position_sin"));
    const std::string mask = p.op({1, 1, T, K}, "cast", "dtype = string(\"fp16\"), x = attention_mask");
    const std::string maskShape = p.op({4}, "shape", "x = attention_mask", "int32");
    const std::string kk = p.op({1}, "slice_by_index", "begin = " + MilProgram::ints({3}) + ", end = " + MilProgram::ints({4}) + ", x = " + maskShape, "int32");
    const std::string hiddenShape = p.op({3}, "shape", "x = hidden_states", "int32");
    const std::string tt = p.op({1}, "slice_by_index", "begin = " + MilProgram::ints({1}) + ", end = " + MilProgram::ints({2}) + ", x = " + hiddenShape, "int32");
    const std::string start = p.op({1}, "sub", "x = " + kk + ", y = " + tt, "int32");
    const std::string begin = p.op({4}, "concat", "axis = int32(0), interleave = bool(false), values = (" + MilProgram::ints({0, 0}) + ", " + start + ", " + MilProgram::ints({0}) + ")", "int32");
    const std::string end = p.op({4}, "concat", "axis = int32(0), interleave = bool(false), values = (" + MilProgram::ints({1, kvHeads}) + ", " + kk + ", " + MilProgram::ints({dim}) + ")", "int32");
    std::string states;
    for (long l = 0; l < layers; ++l) {
        const std::string L = "dec" + std::to_string(l) + "_";
        const std::string n = wr.rmsNorm({1, T, width}, x, L + "norm1");
        const std::string q = wr.rotate(wr.heads(wr.linear({1, T, qHeads * dim}, n, L + "q", qHeads * dim, width), T, qHeads, dim), qHeads, cos, sin);
        const std::string k = wr.rotate(wr.heads(wr.linear({1, T, kvHeads * dim}, n, L + "k", kvHeads * dim, width), T, kvHeads, dim), kvHeads, cos, sin);
        const std::string v = wr.heads(wr.linear({1, T, kvHeads * dim}, n, L + "v", kvHeads * dim, width), T, kvHeads, dim);
        std::string used[2];
        int index = 0;
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"key", k}, {"value", v}}) {
            const std::string state = L + name + "_cache";
            states += ", state<tensor<fp16, [1, 8, 512, 128]>> " + state;
            const std::string old = p.op({1, kvHeads, cache, dim}, "read_state", "input = " + state);
            const std::string updated = p.op({1, kvHeads, cache, dim}, "slice_update", "begin = " + begin + ", end = " + end + ", update = " + value + ", x = " + old);
            const std::string now = p.op({1, kvHeads, cache, dim}, "coreml_update_state", "state = " + state + ", value = " + updated);
            const std::string part = p.op({1, kvHeads, K, dim}, "slice_by_index", "begin = " + MilProgram::ints({0, 0, 0, 0}) + ", end = " + end + ", x = " + now);
            used[index++] = p.op({1, qHeads, K, dim}, "tile", "reps = " + MilProgram::ints({1, qHeads / kvHeads, 1, 1}) + ", x = " + part);
        }
        const std::string a = p.op({1, qHeads, T, dim}, "scaled_dot_product_attention",
                                   "attn_mask = " + mask + ", key = " + used[0] + ", query = " + q + ", value = " + used[1]);
        x = p.op({1, T, width}, "add", "x = " + x + ", y = " + wr.linear({1, T, width}, wr.merge(a, T, qHeads, dim), L + "o", width, qHeads * dim));
        const std::string n2 = wr.rmsNorm({1, T, width}, x, L + "norm2");
        const std::string gate = p.op({1, T, mlp}, "silu", "x = " + wr.linear({1, T, mlp}, n2, L + "gate", mlp, width));
        const std::string up = wr.linear({1, T, mlp}, n2, L + "up", mlp, width);
        const std::string h = p.op({1, T, mlp}, "mul", "x = " + gate + ", y = " + up);
        x = p.op({1, T, width}, "add", "x = " + x + ", y = " + wr.linear({1, T, width}, h, L + "down", width, mlp));
    }
    const std::string last = p.op({1}, "sub", "x = " + tt + ", y = " + MilProgram::ints({1}), "int32");
    const std::string lastBegin = p.op({3}, "concat", "axis = int32(0), interleave = bool(false), values = (" + MilProgram::ints({0}) + ", " + last + ", " + MilProgram::ints({0}) + ")", "int32");
    const std::string lastEnd = p.op({3}, "concat", "axis = int32(0), interleave = bool(false), values = (" + MilProgram::ints({1}) + ", " + tt + ", " + MilProgram::ints({width}) + ")", "int32");
    const std::string xl = p.op({1, 1, width}, "slice_by_index", "begin = " + lastBegin + ", end = " + lastEnd + ", x = " + x);
    const std::string logits = wr.linear({1, 1, vocab}, wr.rmsNorm({1, 1, width}, xl, "final_norm"), "lm_head", vocab, width);
    p.named("logits", {1, 1, vocab}, "cast", "dtype = string(\"fp32\"), x = " + logits, "fp32");
    weights.close();
    const std::string attrs =
        " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
        "dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"hidden_states\", [1, 1, 1024]}, "
        "{\"position_cos\", [1, 1, 128]}, {\"position_sin\", [1, 1, 128]}, {\"attention_mask\", [1, 1, 1, 1]}}), "
        "(\"RangeDims\", {{\"hidden_states\", [[1, 1], [1, 512], [1024, 1024]]}, "
        "{\"position_cos\", [[1, 1], [1, 512], [128, 128]]}, {\"position_sin\", [[1, 1], [1, 512], [128, 128]]}, "
        "{\"attention_mask\", [[1, 1], [1, 1], [1, 512], [1, 512]]}})))]";
    writeFolder(folder,
                "tensor<fp32, [1, ?, 1024]> hidden_states, tensor<fp32, [1, ?, 128]> position_cos, tensor<fp32, [1, ?, 128]> "
                "position_sin, tensor<fp32, [1, 1, ?, ?]> attention_mask" + states,
                "logits", flexible(p.text()), attrs);
    return wr.parameters;
}

void writeEmbeddings(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t header[2] = {151936, 1024};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    std::vector<std::uint16_t> row(1024);
    std::uint32_t seed = 12345;
    for (long r = 0; r < 151936; ++r) {
        for (auto& v : row) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<std::uint16_t>(0x2000 | (seed >> 16 & 0x03ff) | (seed >> 31) << 15);  // small halves
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 2));
    }
}

void writeVocabulary(const std::string& path) {
    std::ofstream out(path);
    out << "{";
    for (long id = 0; id < 151936; ++id) out << (id ? ",\"t" : "\"t") << id << "\":" << id;
    out << "}";
}

}  // namespace

std::uint64_t writeQwen3ModelFolder(const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::uint64_t parameters = writeEncoder(folder + "/qwen3_asr_audio_encoder.mlmodelc");
    parameters += writeDecoder(folder + "/qwen3_asr_decoder_stateful.mlmodelc");
    writeEmbeddings(folder + "/qwen3_asr_embeddings.bin");
    writeVocabulary(folder + "/vocab.json");
    return parameters;
}

}  // namespace benchsupport

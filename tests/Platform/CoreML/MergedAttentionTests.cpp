// Attention written out as products, a relative-position shift, scaling and softmax is run at load
// as one step; the same program with its probabilities also returned (so that nothing may be
// merged) and a direct computation in doubles must agree with it.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/ModelFolder.hpp"

#include "Platform/Compute/PreparedWeights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace coreml {
namespace {

constexpr std::int64_t H = 2;

struct AttentionCase {
    const char* name;
    bool relative;           ///< position scores, shifted, added to the content scores
    bool constantPositions;  ///< the position table a constant (else an input)
    double scale;            ///< 0: no scaling step
    bool headsMerged;        ///< the result transposed back to [1, T, H, E]
    bool biased;             ///< constant [H, E] biases added to the queries before the split into heads
    std::int64_t T = 70, E = 64;  ///< frames and depth of a head
};

std::string shape(std::initializer_list<std::int64_t> dims) {
    std::string t;
    for (std::int64_t d : dims) t += (t.empty() ? "" : ", ") + std::to_string(d);
    return "[" + t + "]";
}

std::string fp32(std::initializer_list<std::int64_t> dims) { return "tensor<fp32, " + shape(dims) + ">"; }

std::string literal(const std::vector<float>& values) {
    std::string text;
    for (float f : values) text += (text.empty() ? "" : ", ") + std::to_string(f);
    return "([" + text + "])";
}

std::string program(const AttentionCase& c, const std::vector<float>& positions, const std::vector<float>& u, const std::vector<float>& w,
                    bool returnProbabilities) {
    const std::int64_t T = c.T, E = c.E, P = 2 * T - 1;
    std::string params = fp32({1, T, H, E}) + " q, " + fp32({1, T, H, E}) + " k, " + fp32({1, T, H, E}) + " v";
    if (c.relative) params += ", " + fp32({1, T, H, E}) + " p";
    if (c.relative && !c.constantPositions) params += ", " + fp32({1, H, P, E}) + " pos";
    std::string body;
    const auto heads = [&](const std::string& name, const std::string& x) {
        body += "            " + fp32({1, H, T, E}) + " " + name + " = transpose(x = " + x + ", perm = tensor<int32, [4]>([0, 2, 1, 3]));\n";
    };
    // A query, biased or not, split into heads.
    const auto query = [&](const std::string& name, const std::string& x, const std::vector<float>& bias) {
        if (!c.biased) return heads(name, x);
        body += "            " + fp32({H, E}) + " " + x + "_bias = const()[name = string(\"" + x + "_bias\"), val = " + fp32({H, E}) +
                literal(bias) + "];\n" + "            " + fp32({1, T, H, E}) + " " + x + "_biased = add(x = " + x + ", y = " + x +
                "_bias);\n";
        heads(name, x + "_biased");
    };
    query("qh", "q", u);
    heads("kh", "k");
    heads("vh", "v");
    body += "            " + fp32({1, H, T, T}) + " ac = matmul(x = qh, y = kh, transpose_x = bool(false), transpose_y = bool(true));\n";
    std::string scores = "ac";
    if (c.relative) {
        query("ph", "p", w);
        if (c.constantPositions) {
            body += "            " + fp32({1, H, P, E}) + " pos = const()[name = string(\"pos\"), val = " + fp32({1, H, P, E}) +
                    literal(positions) + "];\n";
        }
        body += "            " + fp32({1, H, T, P}) + " bd = matmul(x = ph, y = pos, transpose_x = bool(false), transpose_y = bool(true));\n" +
                "            " + fp32({1, H, T, P + 1}) + " bp = pad(x = bd, pad = tensor<int32, [8]>([0, 0, 0, 0, 0, 0, 1, 0]), " +
                "mode = string(\"constant\"), constant_val = fp32(0.0));\n" + "            " + fp32({1, H, P + 1, T}) +
                " br = reshape(x = bp, shape = tensor<int32, [4]>(" + shape({1, H, P + 1, T}) + "));\n" + "            " +
                fp32({1, H, P, T}) + " bs = slice_by_index(x = br, begin = tensor<int32, [4]>([0, 0, 1, 0]), end = tensor<int32, [4]>(" +
                shape({1, H, P + 1, T}) + "));\n" + "            " + fp32({1, H, T, P}) + " bq = reshape(x = bs, shape = tensor<int32, [4]>(" +
                shape({1, H, T, P}) + "));\n" + "            " + fp32({1, H, T, T}) +
                " b = slice_by_index(x = bq, begin = tensor<int32, [4]>([0, 0, 0, 0]), end = tensor<int32, [4]>(" + shape({1, H, T, T}) +
                "));\n" + "            " + fp32({1, H, T, T}) + " sum = add(x = ac, y = b);\n";
        scores = "sum";
    }
    if (c.scale != 0.0) {
        body += "            " + fp32({1, H, T, T}) + " scaled = mul(x = " + scores + ", y = fp32(" + std::to_string(c.scale) + "));\n";
        scores = "scaled";
    }
    body += "            " + fp32({1, H, T, T}) + " probs = softmax(x = " + scores + ", axis = int32(-1));\n" + "            " +
            fp32({1, H, T, E}) + (c.headsMerged ? " ctx" : " y") +
            " = matmul(x = probs, y = vh, transpose_x = bool(false), transpose_y = bool(false));\n";
    if (c.headsMerged) body += "            " + fp32({1, T, H, E}) + " y = transpose(x = ctx, perm = tensor<int32, [4]>([0, 2, 1, 3]));\n";
    return "program(1.3)\n{\n    func main<ios17>(" + params + ") {\n" + body + "        } -> (" +
           (returnProbabilities ? "y, probs" : "y") + ");\n}\n";
}

class MergedAttention : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(MergedAttention, MatchesTheSeparateStepsAndADirectComputation) {
    const AttentionCase& c = GetParam();
    const std::int64_t T = c.T, E = c.E, P = 2 * T - 1;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    const auto values = [&](std::int64_t count) {
        std::vector<float> v(static_cast<std::size_t>(count));
        for (float& x : v) x = uniform(random);
        return v;
    };
    const auto q = values(T * H * E), k = values(T * H * E), v = values(T * H * E), p = values(T * H * E), pos = values(H * P * E);
    const auto u = values(H * E), w = values(H * E);
    const auto bias = [&](const std::vector<float>& b, std::int64_t h, std::int64_t e) { return c.biased ? static_cast<double>(b[h * E + e]) : 0.0; };
    // Direct: [t, h, e] inputs, positions [h, r, e]; row i of the shifted scores reads column T-1-i+j.
    std::vector<double> expected(static_cast<std::size_t>(H * T * E));
    for (std::int64_t h = 0; h < H; ++h) {
        for (std::int64_t i = 0; i < T; ++i) {
            std::vector<double> s(static_cast<std::size_t>(T));
            double most = -INFINITY;
            for (std::int64_t j = 0; j < T; ++j) {
                double sum = 0;
                for (std::int64_t e = 0; e < E; ++e) {
                    sum += (q[((i * H) + h) * E + e] + bias(u, h, e)) * k[((j * H) + h) * E + e];
                    if (c.relative) sum += (p[((i * H) + h) * E + e] + bias(w, h, e)) * pos[((h * P) + T - 1 - i + j) * E + e];
                }
                s[j] = sum * (c.scale != 0.0 ? c.scale : 1.0);
                most = std::max(most, s[j]);
            }
            double total = 0;
            for (double& x : s) total += (x = std::exp(x - most));
            for (std::int64_t d = 0; d < E; ++d) {
                double sum = 0;
                for (std::int64_t j = 0; j < T; ++j) sum += s[j] / total * v[((j * H) + h) * E + d];
                expected[static_cast<std::size_t>((c.headsMerged ? i * H + h : h * T + i) * E + d)] = sum;
            }
        }
    }
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{{"q", testing::floatArray({1, T, H, E}, q)},
                                                                 {"k", testing::floatArray({1, T, H, E}, k)},
                                                                 {"v", testing::floatArray({1, T, H, E}, v)}};
    if (c.relative) inputs["p"] = testing::floatArray({1, T, H, E}, p);
    if (c.relative && !c.constantPositions) inputs["pos"] = testing::floatArray({1, H, P, E}, pos);
    // BF16 products round each operand to 8 bits of mantissa.
    const double tolerance = compute::reducedPrecisionProducts() && compute::reducedPrecisionAvailable() ? 2e-2 : 1e-4;
    testing::TempFolder folder;
    std::vector<double> merged;
    for (const bool separate : {false, true}) {
        MLModel model(modelwriter::writeModelFolder(folder.path() / (separate ? "separate.mlmodelc" : "merged.mlmodelc"),
                                                    program(c, pos, u, w, separate)));
        // Twice: the second prediction reuses what the first converted and left behind.
        for (int pass = 0; pass < 2; ++pass) {
            auto result = model.prediction(MLDictionaryFeatureProvider(inputs));
            const auto got = testing::valuesOf(*result->featureValue("y")->multiArrayValue());
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t e = 0; e < got.size(); ++e) {
                ASSERT_NEAR(got[e], expected[e], tolerance) << c.name << (separate ? ", separate" : ", merged") << ", element " << e;
                if (separate) ASSERT_NEAR(got[e], merged[e], tolerance) << c.name << ", element " << e;
            }
            if (!separate) merged = got;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, MergedAttention,
                         ::testing::Values(AttentionCase{"scaled", false, false, 0.125, false, false},
                                           AttentionCase{"unscaled heads merged", false, false, 0.0, true, false},
                                           AttentionCase{"relative constant biased", true, true, 0.125, false, true},
                                           AttentionCase{"relative input heads merged", true, false, 0.125, true, false},
                                           AttentionCase{"relative biased heads merged", true, true, 0.125, true, true},
                                           // Odd frame counts (a last tile of rows cut short) and depths.
                                           AttentionCase{"relative depth 24 heads merged", true, true, 0.2, true, true, 107, 24},
                                           AttentionCase{"odd depth heads merged", false, false, 0.2, true, false, 113, 21}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) ch = ch == ' ' ? '_' : ch;
                             return name;
                         });

}  // namespace
}  // namespace coreml

// Recurrent layers whose weights are large enough to be converted once at load (BF16 where the
// processor has it, unless MURMLY_COMPUTE_FP32 is set): lstm, both gru forms and rnn over a few
// steps (or one) of a batch of two, against a float64 reference of the same equations. Widths
// are chosen so that every weight matrix is just over the conversion threshold, except one
// narrow bidirectional lstm whose weights stay floats. An lstm of one batch row runs its two
// directions side by side; one of five rows over hundreds of steps runs uneven groups of rows
// on separate threads, each projecting its inputs in several blocks of steps, and one of thirty
// rows has groups larger than one pass of the step product.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace coreml {
namespace {

using testing::randomHalves;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

/// W·v for W [rows, columns] from `row0`.
double dot(const std::vector<float>& w, long row, long columns, const double* v) {
    double s = 0;
    for (long q = 0; q < columns; ++q) s += static_cast<double>(w[static_cast<std::size_t>(row * columns + q)]) * v[q];
    return s;
}

struct Weights {
    long I, H;  // input and hidden width
    std::vector<float> wih, whh, bias, inputBias;
};

/// One step of one batch row: the new h (and c for lstm) from x, h, c.
using Step = std::function<void(const Weights&, const double* x, std::vector<double>& h, std::vector<double>& c)>;

struct Case {
    const char* name;
    long width;  // input and hidden
    int directions;
    int gates;
    std::string arguments;  // besides weights, bias, x and initial states
    bool cell;
    bool inputBias;
    Step step;
    long steps = 3;
    long batch = 2;
};

std::vector<Case> cases() {
    const Step lstm = [](const Weights& w, const double* x, std::vector<double>& h, std::vector<double>& c) {
        const long I = w.I, H = w.H;
        std::vector<double> g(4 * H);
        for (long j = 0; j < 4 * H; ++j) g[j] = dot(w.wih, j, I, x) + dot(w.whh, j, H, h.data()) + w.bias[j];
        for (long j = 0; j < H; ++j) {
            c[j] = sigmoid(g[H + j]) * c[j] + sigmoid(g[j]) * std::tanh(g[3 * H + j]);
            h[j] = sigmoid(g[2 * H + j]) * std::tanh(c[j]);
        }
    };
    // Gate blocks r, o, z.
    const Step gruResetBefore = [](const Weights& w, const double* x, std::vector<double>& h, std::vector<double>&) {
        const long I = w.I, H = w.H;
        std::vector<double> r(H), rh(H), next(H);
        for (long j = 0; j < H; ++j) r[j] = sigmoid(dot(w.wih, j, I, x) + w.bias[j] + dot(w.whh, j, H, h.data()));
        for (long j = 0; j < H; ++j) rh[j] = r[j] * h[j];
        for (long j = 0; j < H; ++j) {
            const double z = sigmoid(dot(w.wih, 2 * H + j, I, x) + w.bias[2 * H + j] + dot(w.whh, 2 * H + j, H, h.data()));
            const double o = std::tanh(dot(w.wih, H + j, I, x) + w.bias[H + j] + dot(w.whh, H + j, H, rh.data()));
            next[j] = (1 - z) * o + z * h[j];
        }
        h = next;
    };
    const Step gruResetAfter = [](const Weights& w, const double* x, std::vector<double>& h, std::vector<double>&) {
        const long I = w.I, H = w.H;
        std::vector<double> next(H);
        const auto input = [&](long j) { return dot(w.wih, j, I, x) + w.inputBias[j]; };
        const auto recurrent = [&](long j) { return dot(w.whh, j, H, h.data()) + w.bias[j]; };
        for (long j = 0; j < H; ++j) {
            const double r = sigmoid(input(j) + recurrent(j));
            const double z = sigmoid(input(2 * H + j) + recurrent(2 * H + j));
            const double o = std::tanh(input(H + j) + r * recurrent(H + j));
            next[j] = (1 - z) * o + z * h[j];
        }
        h = next;
    };
    const Step rnn = [](const Weights& w, const double* x, std::vector<double>& h, std::vector<double>&) {
        const long I = w.I, H = w.H;
        std::vector<double> next(H);
        for (long j = 0; j < H; ++j) next[j] = std::tanh(dot(w.wih, j, I, x) + dot(w.whh, j, H, h.data()) + w.bias[j]);
        h = next;
    };
    return {
        {"lstm", 192, 1, 4, "activation = string(\"tanh\"), cell_activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\")", true, false, lstm},
        {"lstm", 192, 2, 4, "activation = string(\"tanh\"), cell_activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\")", true, false, lstm},
        {"lstm", 64, 2, 4, "activation = string(\"tanh\"), cell_activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\")", true, false, lstm},
        {"lstm", 192, 2, 4, "activation = string(\"tanh\"), cell_activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\")", true, false, lstm, 1},
        {"lstm", 192, 2, 4, "activation = string(\"tanh\"), cell_activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\")", true, false, lstm, 3, 1},
        {"lstm", 64, 2, 4, "activation = string(\"tanh\"), cell_activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\")", true, false, lstm, 300, 5},
        {"lstm", 64, 2, 4, "activation = string(\"tanh\"), cell_activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\")", true, false, lstm, 4, 30},
        {"gru", 224, 1, 3, "activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\")", false, false, gruResetBefore},
        {"gru", 224, 1, 3, "activation = string(\"tanh\"), recurrent_activation = string(\"sigmoid\"), reset_after = bool(true)", false, true, gruResetAfter},
        {"rnn", 384, 1, 1, "activation = string(\"tanh\")", false, false, rnn},
    };
}

TEST(RecurrentWeights, LayersOverSeveralStepsMatchAFloat64Reference) {
    std::mt19937 random(11);
    for (const Case& layer : cases()) {
        SCOPED_TRACE(std::string(layer.name) + " " + layer.arguments + (layer.directions == 2 ? " bidirectional" : "") + ", " +
                     std::to_string(layer.steps) + " steps, batch " + std::to_string(layer.batch));
        const long S = layer.steps, B = layer.batch;
        using modelwriter::MilProgram;
        const long I = layer.width, H = layer.width, G = layer.gates * H, D = layer.directions * H;
        const float scale = 1.5f / static_cast<float>(H);
        std::vector<Weights> w;
        modelwriter::WeightFileWriter weights;
        modelwriter::MilProgram p(weights);
        std::string arguments = layer.arguments + (layer.directions == 2 ? ", direction = string(\"bidirectional\")" : ", direction = string(\"forward\")");
        for (int d = 0; d < layer.directions; ++d) {
            w.push_back({I, H, randomHalves(G * I, 10 * scale, random), randomHalves(G * H, 8 * scale, random), randomHalves(G, 0.3f, random),
                         randomHalves(G, 0.3f, random)});
            const std::string back = d == 1 ? "_back" : "";
            arguments += ", bias" + back + " = " + p.values("b" + back, {G}, w[d].bias) + ", weight_hh" + back + " = " +
                         p.values("whh" + back, {G, H}, w[d].whh) + ", weight_ih" + back + " = " + p.values("wih" + back, {G, I}, w[d].wih);
            if (layer.inputBias) arguments += ", input_bias = " + p.values("ib", {G}, w[d].inputBias);
        }
        const std::string state = MilProgram::type({B, D}, "fp32");
        const std::string statement = "            " + MilProgram::type({S, B, D}, "fp32") + " y, " + state + " h" + (layer.cell ? ", " + state + " c" : "") +
                                      " = " + layer.name + "(" + arguments + ", initial_h = h0" + (layer.cell ? ", initial_c = c0" : "") +
                                      ", output_sequence = bool(true), x = x)[name = string(\"layer\")];\n";
        const std::string states = ", " + state + " h0" + (layer.cell ? ", " + state + " c0" : "");
        const std::string mil = "program(1.3)\n{\n    func main<ios17>(" + MilProgram::type({S, B, I}, "fp32") + " x" + states + ") {\n" + p.text() + statement +
                                "        } -> (y, h" + (layer.cell ? ", c" : "") + ");\n}\n";
        testing::TempFolder folder;
        MLModel model(modelwriter::writeModelFolder(folder.path() / "recurrent.mlmodelc", mil, weights.bytes()));

        const auto x = randomHalves(S * B * I, 1.0f, random);
        const auto h0 = randomHalves(B * D, 0.5f, random);
        const auto c0 = randomHalves(B * D, 0.5f, random);
        std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{{"x", testing::floatArray({S, B, I}, x)}, {"h0", testing::floatArray({B, D}, h0)}};
        if (layer.cell) inputs["c0"] = testing::floatArray({B, D}, c0);
        const auto result = model.prediction(MLDictionaryFeatureProvider(inputs));

        // The backward direction reads the steps last to first and writes each step's output
        // at that step's place, beside the forward one.
        std::vector<double> expectedY(S * B * D), expectedH(B * D), expectedC(B * D);
        for (int d = 0; d < layer.directions; ++d) {
            for (long b = 0; b < B; ++b) {
                const long at = b * D + d * H;
                std::vector<double> h(h0.begin() + at, h0.begin() + at + H), c(c0.begin() + at, c0.begin() + at + H);
                for (long k = 0; k < S; ++k) {
                    const long t = d == 1 ? S - 1 - k : k;
                    const std::vector<double> xt(x.begin() + (t * B + b) * I, x.begin() + (t * B + b + 1) * I);
                    layer.step(w[d], xt.data(), h, c);
                    std::copy(h.begin(), h.end(), expectedY.begin() + (t * B + b) * D + d * H);
                }
                std::copy(h.begin(), h.end(), expectedH.begin() + at);
                std::copy(c.begin(), c.end(), expectedC.begin() + at);
            }
        }
        // Values within (-1, 1), a few hundred products of 8 significant bits per gate and step.
        // Recurrent weights under 2^17 entries stay floats on either path.
        const bool converted = compute::reducedPrecisionProducts() && G * H >= (1 << 17);
        const double tolerance = converted ? 2e-2 : 1e-4;
        const auto check = [&](const char* name, const std::vector<double>& expected) {
            const auto got = testing::valuesOf(*result->featureValue(name)->multiArrayValue());
            ASSERT_EQ(got.size(), expected.size()) << name;
            for (std::size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], expected[k], tolerance) << name << " element " << k;
        };
        check("y", expectedY);
        check("h", expectedH);
        if (layer.cell) check("c", expectedC);
    }
}

}  // namespace
}  // namespace coreml

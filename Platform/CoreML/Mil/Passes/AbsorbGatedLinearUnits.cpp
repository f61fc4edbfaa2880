#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>

namespace coreml::mil {

void absorbGatedLinearUnits(StepGraph& graph) {
    auto& steps = graph.steps();
    const auto soleReader = [&](ValueRef r) { return graph.soleReader(r); };
    const auto open = [&](int s, const char* opType, std::size_t outputs) {
        return s >= 0 && steps[static_cast<std::size_t>(s)].opType == opType && !steps[static_cast<std::size_t>(s)].fused &&
               steps[static_cast<std::size_t>(s)].outputs.size() == outputs && steps[static_cast<std::size_t>(s)].state < 0;
    };
    std::vector<char> removed(steps.size(), 0);
    for (std::size_t a = 0; a < steps.size(); ++a) {
        if (!open(static_cast<int>(a), "conv", 1)) continue;
        const ValueRef h = steps[a].outputs[0];
        const int split = soleReader(h);
        if (!open(split, "split", 2) || steps[static_cast<std::size_t>(split)].inputs != std::vector<ValueRef>{h}) continue;
        const auto& halves = steps[static_cast<std::size_t>(split)];
        const int sigmoid = soleReader(halves.outputs[1]);
        if (!open(sigmoid, "sigmoid", 1) || steps[static_cast<std::size_t>(sigmoid)].inputs != std::vector<ValueRef>{halves.outputs[1]}) continue;
        const int mul = soleReader(halves.outputs[0]);
        if (!open(mul, "mul", 1) || mul != soleReader(steps[static_cast<std::size_t>(sigmoid)].outputs[0])) continue;
        auto& product = steps[static_cast<std::size_t>(mul)];
        // The halves split the channels (axis 1) of [N, 2C, ...] evenly, and every result is a float of that half's shape.
        const Type& whole = steps[a].outputTypes[0];
        const Type& half = halves.outputTypes[0];
        if (whole.shape.size() < 3 || half.shape.size() != whole.shape.size() || whole.shape[1] < 0 || whole.shape[1] % 2 != 0 ||
            !storedAsFloat(whole.dtype) || !storedAsFloat(product.outputTypes[0].dtype)) {
            continue;
        }
        Shape expected = whole.shape;
        expected[1] /= 2;
        if (half.shape != expected || halves.outputTypes[1].shape != expected || product.outputTypes[0].shape != expected ||
            steps[static_cast<std::size_t>(sigmoid)].outputTypes[0].shape != expected) {
            continue;
        }
        if (!graph.extendEpilogue(a, [](Epilogue& e) { e.gatedLinearUnit = true; })) continue;
        steps[a].outputTypes[0] = product.outputTypes[0];
        graph.handOn(static_cast<std::size_t>(mul), h);
        product.inputs = {h};
        product.releaseAfter = {h};
        graph.merge(a, "glu");
        removed[static_cast<std::size_t>(split)] = 1;
        removed[static_cast<std::size_t>(sigmoid)] = 1;
    }
    graph.removeSteps(removed);
}

}  // namespace coreml::mil

#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <cmath>

namespace coreml::mil {

namespace {

// The factor of a multiplication step by one finite float constant, read by nothing but that
// step, of a runtime value `x`.
std::optional<float> scalarFactor(StepGraph& graph, const CompiledFunction::Step& mul, ValueRef x) {
    const auto noted = graph.facts().scalings.find(mul.outputs[0]);
    if (noted == graph.facts().scalings.end() || noted->second.first != x) return std::nullopt;
    const ValueRef factor = noted->second.second;
    if (graph.constants().constantHeader(factor).count() != 1) return std::nullopt;
    const Tensor& f = graph.constants().constant(factor);
    if (!f.isFloat() || f.count() != 1 || f.rank() > 1 || !std::isfinite(f.f()[0])) return std::nullopt;
    return f.f()[0];
}

}  // namespace

void absorbActivations(StepGraph& graph) {
    // A feed-forward layer's activation, or a feed-forward module's half step (its scaling), is
    // applied by the linear layer before it to each block of the result while the product still
    // holds it in cache; the activation's step then hands the value on.
    auto& steps = graph.steps();
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const auto& product = steps[s];
        if (product.opType != "linear" || product.fused || product.outputs.size() != 1 || !storedAsFloat(product.outputTypes[0].dtype)) {
            continue;
        }
        const ValueRef h = product.outputs[0];
        const int next = graph.soleReader(h);
        if (next < 0) continue;
        const auto& after = steps[static_cast<std::size_t>(next)];
        // Its own result must be a float of the same shape: it is this result, relabelled.
        if (after.fused || after.inputs != std::vector<ValueRef>{h} || after.outputs.size() != 1 ||
            !storedAsFloat(after.outputTypes[0].dtype) || after.outputTypes[0].shape != product.outputTypes[0].shape) {
            continue;
        }
        std::function<void(Epilogue&)> part;
        if (after.opType == "relu" || after.opType == "silu") {
            const auto activation = after.opType == "relu" ? Epilogue::Activation::relu : Epilogue::Activation::silu;
            part = [activation](Epilogue& e) { e.activation = activation; };
        } else if (after.opType == "mul") {
            const std::optional<float> factor = scalarFactor(graph, after, h);
            if (!factor) continue;
            part = [f = *factor](Epilogue& e) { e.scale = f; };
        } else {
            continue;
        }
        if (!graph.extendEpilogue(s, part)) continue;
        graph.merge(s, after.opType);
        // Later merges still see the step as the activation that hands the value on.
        graph.handOn(static_cast<std::size_t>(next), h, false);
        graph.facts().activated.push_back(h);
    }
}

}  // namespace coreml::mil

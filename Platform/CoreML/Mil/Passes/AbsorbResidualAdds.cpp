#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>

namespace coreml::mil {

void absorbResidualAdds(StepGraph& graph) {
    // A residual block ends in a product whose result is added to the block's input: a
    // feed-forward module's down projection (through its half-step scaling), attention's output
    // projection, a convolution module's last pointwise convolution (through the transpose that
    // only relabels its time-major result). The product adds the input to each block of its
    // result while the block is still in cache, sparing the add a pass over both operands.
    auto& steps = graph.steps();
    auto& facts = graph.facts();
    std::vector<char> removed(steps.size(), 0);
    const auto fixedFloat = [](const Type* t) {
        return t && t->isTensor() && storedAsFloat(t->dtype) && !t->shape.empty() &&
               std::all_of(t->shape.begin(), t->shape.end(), [](std::int64_t d) { return d >= 0; });
    };
    // Steps that hand `value` on with its storage unchanged: the activation or scaling its product
    // applied itself, and the transpose that relabels a time-major convolution result.
    const auto handsOn = [&](const CompiledFunction::Step& step, ValueRef value) {
        if (step.fused || step.state >= 0 || step.inputs != std::vector<ValueRef>{value} || step.outputs.size() != 1) return false;
        if (step.opType == "mul" || step.opType == "relu" || step.opType == "silu") return graph.activated(value);
        return step.opType == "transpose" && graph.trailingSwapped(value);
    };
    for (std::size_t p = 0; p < steps.size(); ++p) {
        auto& product = steps[p];
        if ((product.opType != "linear" && product.opType != "conv") || product.fused || product.state >= 0 ||
            product.outputs.size() != 1 || graph.leadingSwapped(product.outputs[0])) {
            continue;
        }
        ValueRef value = product.outputs[0];
        int next = graph.soleReader(value);
        bool relabelled = false;
        while (next >= 0 && handsOn(steps[static_cast<std::size_t>(next)], value)) {
            relabelled = relabelled || steps[static_cast<std::size_t>(next)].opType == "transpose";
            value = steps[static_cast<std::size_t>(next)].outputs[0];
            next = graph.soleReader(value);
        }
        if (next < 0 || relabelled != graph.trailingSwapped(product.outputs[0])) continue;
        auto& add = steps[static_cast<std::size_t>(next)];
        if (add.opType != "add" || add.fused || add.state >= 0 || add.inputs.size() != 2 || add.outputs.size() != 1) continue;
        const ValueRef other = add.inputs[0] == value ? add.inputs[1] : add.inputs[0];
        const Type* mine = graph.declaredType(value);
        const Type* theirs = graph.declaredType(other);
        // The other addend: made before the product, stored in its declared order, of the same
        // shape and type as the sum (nothing broadcast).
        if (other == value || (add.inputs[0] != value && add.inputs[1] != value) ||
            graph.producer(other) >= static_cast<int>(p) || graph.leadingSwapped(other) || graph.trailingSwapped(other) ||
            graph.leadingSwapped(value) || graph.trailingSwapped(value) || !fixedFloat(mine) || !fixedFloat(theirs) ||
            mine->shape != theirs->shape || mine->dtype != theirs->dtype || add.outputTypes[0].shape != mine->shape ||
            add.outputTypes[0].dtype != mine->dtype || !graph.extendEpilogue(p, [other = other](Epilogue& e) { e.shortcut = other; })) {
            continue;
        }
        product.inputs.push_back(other);
        product.releaseAfter.push_back(other);
        const ValueRef sum = add.outputs[0];
        graph.handOn(static_cast<std::size_t>(next), value);
        add.inputs = {value};
        add.releaseAfter = {value};
        graph.merge(p, "add");
        // A layer norm of the sum over its last axis (the next block's, or a post-norm layer's),
        // and one of that norm in turn: the product normalises each whole row it finishes, while
        // the row is in cache.
        const Shape shape = mine->shape;
        const DType dtype = mine->dtype;
        ValueRef normed = sum;
        for (std::size_t n = static_cast<std::size_t>(next) + 1; n < steps.size(); ++n) {
            auto& norm = steps[n];
            const auto noted = facts.layerNorms.find(norm.outputs.empty() ? kNoValue : norm.outputs[0]);
            if (norm.opType != "layer_norm" || norm.fused || removed[n] || norm.state >= 0 || norm.inputs != std::vector<ValueRef>{normed} ||
                norm.outputs.size() != 1 || noted == facts.layerNorms.end() || noted->second.x != normed) {
                continue;
            }
            const auto rank = static_cast<std::int64_t>(shape.size());
            const auto& axes = noted->second.axes;
            const auto parameter = [&](ValueRef r) {
                return r == kNoValue || (r < 0 && graph.constants().constantHeader(r).isFloat() &&
                                         graph.constants().constantHeader(r).count() == shape.back());
            };
            RowNormalisation rows = noted->second.norm;
            rows.shape = norm.outputTypes[0].shape;
            if (axes.size() != 1 || (axes[0] != -1 && axes[0] != rank - 1) || norm.outputTypes[0].shape != shape ||
                norm.outputTypes[0].dtype != dtype || !parameter(rows.gamma) || !parameter(rows.beta) ||
                !graph.extendEpilogue(p, [&rows](Epilogue& e) { e.norms.push_back(rows); })) {
                break;
            }
            product.outputs.push_back(norm.outputs[0]);
            product.outputTypes.push_back(norm.outputTypes[0]);
            removed[n] = 1;
            graph.merge(p, "layer_norm");
            normed = norm.outputs[0];
        }
    }
    graph.removeSteps(removed);
}

}  // namespace coreml::mil

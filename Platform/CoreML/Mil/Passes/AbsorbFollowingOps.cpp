#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>

namespace coreml::mil {

void absorbFollowingOps(StepGraph& graph) {
    // A convolution followed by a residual block's add and activation can write the block's
    // result itself, sparing a pass over the feature maps for each: the steps it takes over then
    // only hand its result on.
    auto& steps = graph.steps();
    const auto soleReader = [&](ValueRef r) { return graph.soleReader(r); };
    for (std::size_t a = 0; a < steps.size(); ++a) {
        if (steps[a].opType != "conv" || steps[a].fused || steps[a].outputs.size() != 1) continue;
        ValueRef value = steps[a].outputs[0];
        int next = soleReader(value);
        if (next < 0) continue;
        auto& add = steps[static_cast<std::size_t>(next)];
        if (add.opType == "add" && !add.fused && add.inputs.size() == 2 && add.outputs.size() == 1) {
            const ValueRef other = add.inputs[0] == value ? add.inputs[1] : add.inputs[0];
            const Type* mine = graph.declaredType(value);
            const Type* theirs = graph.declaredType(other);
            if (other == value || graph.producer(other) >= static_cast<int>(a) || !mine || !theirs ||
                !theirs->isTensor() || !storedAsFloat(theirs->dtype) || mine->shape != theirs->shape ||
                add.outputTypes[0].shape != mine->shape ||
                !graph.extendEpilogue(a, [other = other](Epilogue& e) { e.shortcut = other; })) {
                continue;
            }
            steps[a].inputs.push_back(other);
            steps[a].releaseAfter.push_back(other);
            graph.handOn(static_cast<std::size_t>(next), value);
            graph.merge(a, "add");
            value = add.outputs[0];
            next = soleReader(value);
            if (next < 0) continue;
        }
        auto& relu = steps[static_cast<std::size_t>(next)];
        if (relu.opType == "relu" && !relu.fused && relu.outputs.size() == 1 && graph.extendEpilogue(a, [](Epilogue& e) { e.reluAfterShortcut = true; })) {
            graph.handOn(static_cast<std::size_t>(next), value);
            graph.merge(a, "relu");
        }
    }
}

}  // namespace coreml::mil

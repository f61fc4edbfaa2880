#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>

namespace coreml::mil {

void absorbChannelAffines(StepGraph& graph) {
    auto& steps = graph.steps();
    auto& facts = graph.facts();
    for (std::size_t n = 0; n < steps.size(); ++n) {
        auto& norm = steps[n];
        if (norm.opType != "batch_norm" || norm.fused || norm.state >= 0 || norm.outputs.size() != 1 ||
            !storedAsFloat(norm.outputTypes[0].dtype)) {
            continue;
        }
        const auto found = facts.channelAffines.find(norm.outputs[0]);
        if (found == facts.channelAffines.end() || found->second.x < 0) continue;
        const ValueRef x = found->second.x;
        const int made = graph.producer(x);
        if (made < 0 || graph.soleReader(x) != static_cast<int>(n)) continue;
        auto& product = steps[static_cast<std::size_t>(made)];
        if (product.fused || product.state >= 0 || product.outputs.size() != 1) continue;
        const ValueRef result = norm.outputs[0];
        const int after = graph.soleReader(result);
        const bool silu = after >= 0 && steps[static_cast<std::size_t>(after)].opType == "silu" &&
                          !steps[static_cast<std::size_t>(after)].fused && steps[static_cast<std::size_t>(after)].state < 0 &&
                          steps[static_cast<std::size_t>(after)].inputs == std::vector<ValueRef>{result} &&
                          steps[static_cast<std::size_t>(after)].outputs.size() == 1 &&
                          steps[static_cast<std::size_t>(after)].outputTypes[0].shape == norm.outputTypes[0].shape &&
                          storedAsFloat(steps[static_cast<std::size_t>(after)].outputTypes[0].dtype);
        const ChannelAffineFact& affine = found->second;
        if (!graph.extendEpilogue(static_cast<std::size_t>(made), [&](Epilogue& e) {
                e.channelScale = affine.scale;
                e.channelShift = affine.shift;
                e.channelSilu = silu;
            })) {
            continue;
        }
        graph.handOn(n, x);
        graph.merge(static_cast<std::size_t>(made), "batch_norm");
        if (silu) {
            graph.handOn(static_cast<std::size_t>(after), result);
            graph.merge(static_cast<std::size_t>(made), "silu");
        }
    }
}

}  // namespace coreml::mil

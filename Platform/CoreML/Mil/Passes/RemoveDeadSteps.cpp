#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>

namespace coreml::mil {

void removeDeadSteps(StepGraph& graph) {
    // Steps whose results reach no output and that touch no state are left out, as Core ML's
    // compiler leaves them out: a conditioning step that only fills a key-value cache would
    // otherwise run its last layer's attention and MLP for nothing on every call.
    auto& compiled = graph.compiled();
    auto& steps = compiled.steps;
    std::vector<char> live(static_cast<std::size_t>(compiled.slotCount), 0);
    for (const auto& out : compiled.outputs) {
        if (out.ref >= 0) live[static_cast<std::size_t>(out.ref)] = 1;
    }
    std::vector<char> dead(steps.size(), 0);
    for (std::size_t s = steps.size(); s-- > 0;) {
        const auto& step = steps[s];
        const bool keep = step.state >= 0 || std::any_of(step.outputs.begin(), step.outputs.end(),
                                                         [&](ValueRef r) { return r >= 0 && live[static_cast<std::size_t>(r)]; });
        dead[s] = keep ? 0 : 1;
        if (!keep) continue;
        for (ValueRef r : step.inputs) live[static_cast<std::size_t>(r)] = 1;
    }
    graph.removeSteps(dead);
}

}  // namespace coreml::mil

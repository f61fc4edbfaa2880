#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>
#include <limits>

namespace coreml::mil {

void computeReleases(StepGraph& graph) {
    // releaseAfter holds each step's runtime inputs for now; keep each slot only at its last use.
    auto& compiled = graph.compiled();
    std::vector<int> lastUse(static_cast<std::size_t>(compiled.slotCount), -1);
    for (std::size_t s = 0; s < compiled.steps.size(); ++s) {
        for (ValueRef r : compiled.steps[s].releaseAfter) {
            lastUse[static_cast<std::size_t>(r)] = static_cast<int>(s);
        }
    }
    for (const auto& out : compiled.outputs) {
        if (out.ref >= 0) {
            lastUse[static_cast<std::size_t>(out.ref)] = std::numeric_limits<int>::max();
        }
    }
    for (std::size_t s = 0; s < compiled.steps.size(); ++s) {
        auto& step = compiled.steps[s];
        std::vector<ValueRef> release;
        for (ValueRef r : step.releaseAfter) {
            if (lastUse[static_cast<std::size_t>(r)] == static_cast<int>(s) &&
                std::find(release.begin(), release.end(), r) == release.end()) {
                release.push_back(r);
            }
        }
        // Outputs nobody reads are released at once.
        for (ValueRef r : step.outputs) {
            if (lastUse[static_cast<std::size_t>(r)] == -1) {
                release.push_back(r);
            }
        }
        step.releaseAfter = std::move(release);
    }
}

}  // namespace coreml::mil

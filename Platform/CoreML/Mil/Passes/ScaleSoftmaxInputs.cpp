#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <cmath>

namespace coreml::mil {

void scaleSoftmaxInputs(StepGraph& graph) {
    // Attention's scaling of its scores right before their softmax: the softmax scales as it
    // exponentiates, one pass over the scores fewer. The scaling's step hands the scores on.
    auto& steps = graph.steps();
    auto& facts = graph.facts();
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const auto& mul = steps[s];
        if (mul.opType != "mul" || mul.fused || mul.outputs.size() != 1 || !storedAsFloat(mul.outputTypes[0].dtype)) continue;
        const auto noted = facts.scalings.find(mul.outputs[0]);
        if (noted == facts.scalings.end() || noted->second.first < 0) continue;
        const ValueRef scores = noted->second.first;
        const Tensor& f = graph.constants().constant(noted->second.second);
        if (!f.isFloat() || f.count() != 1 || f.rank() > 1) continue;
        const float scale = f.f()[0];
        // A scalar of rank 0 scaled by a factor of rank 1 is a vector of one: left as it is.
        const Type* scoresType = graph.declaredType(scores);
        if (!(scale > 0.0f) || !std::isfinite(scale) || (f.rank() == 1 && (!scoresType || scoresType->shape.empty()))) continue;
        const ValueRef scaled = mul.outputs[0];
        const int next = graph.soleReader(scaled);
        if (next < 0) continue;
        auto& softmax = steps[static_cast<std::size_t>(next)];
        const auto read = facts.softmaxes.find(softmax.outputs.empty() ? kNoValue : softmax.outputs[0]);
        if (softmax.opType != "softmax" || softmax.fused || read == facts.softmaxes.end() || read->second.first != scaled) continue;
        softmax.operation = makeSoftmax(scaled, softmax.outputs[0], read->second.second, scale);
        graph.merge(static_cast<std::size_t>(next), "scale");
        // Attention's merge still finds the scaling there, as the step that hands the scores on.
        graph.handOn(s, scores, false);
        facts.softmaxScales[scaled] = scale;
    }
}

}  // namespace coreml::mil

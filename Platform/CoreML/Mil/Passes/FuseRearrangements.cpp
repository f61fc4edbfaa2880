#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include "Platform/CoreML/Mil/CopyPlan.hpp"

#include <algorithm>
#include <optional>

namespace coreml::mil {

void fuseRearrangements(StepGraph& graph) {
    auto& steps = graph.steps();
    const auto slots = static_cast<std::size_t>(graph.compiled().slotCount);
    auto& facts = graph.facts();
    auto fixed = [](const Type* t) {
        if (!t || !t->isTensor() || t->dtype == DType::string) return false;
        return std::all_of(t->shape.begin(), t->shape.end(), [](std::int64_t d) { return d >= 0; });
    };
    auto movesOnly = [&](const CompiledFunction::Step& step) {
        static const char* const kinds[] = {"pad", "reshape", "slice_by_index", "expand_dims", "squeeze"};
        return std::find(std::begin(kinds), std::end(kinds), step.opType) != std::end(kinds) && step.inputs.size() == 1 &&
               step.outputs.size() == 1 && step.state < 0 && fixed(&step.outputTypes[0]);
    };
    auto copies = [](const CompiledFunction::Step& step) { return step.opType == "pad" || step.opType == "slice_by_index"; };
    std::vector<char> removed(steps.size(), 0);
    for (std::size_t s = 0; s < steps.size(); ++s) {
        if (removed[s] || !movesOnly(steps[s]) || !fixed(graph.declaredType(steps[s].inputs[0]))) continue;
        // The chain: each value read once, by the next rearrangement.
        std::vector<std::size_t> chain{s};
        int copying = copies(steps[s]) ? 1 : 0;
        for (;;) {
            const ValueRef out = steps[chain.back()].outputs[0];
            if (graph.uses(out) != 1) break;
            std::size_t next = chain.back() + 1;
            while (next < steps.size() &&
                   std::find(steps[next].inputs.begin(), steps[next].inputs.end(), out) == steps[next].inputs.end()) {
                ++next;
            }
            if (next == steps.size() || !movesOnly(steps[next])) break;
            chain.push_back(next);
            copying += copies(steps[next]) ? 1 : 0;
        }
        if (copying < 2) continue;
        const ValueRef x = steps[s].inputs[0];
        const Type& inType = *graph.declaredType(x);
        if (elementCount(inType.shape) > CopyPlan::kMostElements) continue;
        auto run = [&](std::uint32_t base) -> Tensor {
            std::vector<Tensor> scratch(slots);
            scratch[static_cast<std::size_t>(x)] = CopyPlan::probe(inType.dtype, inType.shape, base);
            ExecutionContext context(scratch, graph.compiled().constants, nullptr);
            for (std::size_t k : chain) {
                context.setStep(StepFacts{});
                steps[k].operation->run(context);
                Tensor& value = scratch[static_cast<std::size_t>(steps[k].outputs[0])];
                if (!value.buffer) throw OpFailure("no value");
                conformToDeclared(value, steps[k].outputTypes[0]);
            }
            return scratch[static_cast<std::size_t>(steps[chain.back()].outputs[0])];
        };
        std::optional<CopyPlan> plan;
        try {
            plan = CopyPlan::fromProbes(inType.shape, run(CopyPlan::kFirstBase), run(CopyPlan::kSecondBase));
        } catch (const std::exception&) {
            // A rearrangement that fails on its declared shapes is left to fail as it is, with its message.
        }
        if (!plan) continue;
        auto shared = std::make_shared<const CopyPlan>(std::move(*plan));
        // Read once, by a sum with a float of its own shape (attention's position scores added to
        // its content scores): the copy is added to the other operand's storage instead.
        const ValueRef moved = steps[chain.back()].outputs[0];
        std::size_t reader = chain.back() + 1;
        while (reader < steps.size() && graph.uses(moved) == 1 &&
               std::find(steps[reader].inputs.begin(), steps[reader].inputs.end(), moved) == steps[reader].inputs.end()) {
            ++reader;
        }
        if (graph.uses(moved) == 1 && reader < steps.size() && steps[reader].opType == "add" && !steps[reader].fused &&
            steps[reader].inputs.size() == 2 && steps[reader].outputs.size() == 1 && storedAsFloat(steps[chain.back()].outputTypes[0].dtype)) {
            auto& add = steps[reader];
            const ValueRef other = add.inputs[0] == moved ? add.inputs[1] : add.inputs[0];
            const Type* otherType = graph.declaredType(other);
            if (other != moved && other != x && fixed(otherType) && storedAsFloat(otherType->dtype) &&
                otherType->shape == shared->outputShape() && add.outputTypes[0].shape == shared->outputShape() &&
                storedAsFloat(add.outputTypes[0].dtype)) {
                const ValueRef sumRef = add.outputs[0];
                add.operation = makeOp([x, other, sumRef, shared](ExecutionContext& c) {
                    Tensor sum = c.reusable(other);
                    if (!sum.buffer) sum = c.get(other).clone();
                    shared->addTo(c.get(x), sum);
                    c.set(sumRef, std::move(sum));
                });
                add.inputs = {x, other};
                add.releaseAfter = {x, other};
                add.fused = true;
                graph.merge(reader, "rearrange");
                facts.shiftedSums[sumRef] = {x, other, shared};
                for (std::size_t k : chain) removed[k] = 1;
                continue;
            }
        }
        auto& last = steps[chain.back()];
        const ValueRef out = last.outputs[0];
        const DType dtype = last.outputTypes[0].dtype;
        last.operation = makeOp([x, out, dtype, shared](ExecutionContext& c) {
            c.set(out, shared->apply(c.get(x), dtype));
        });
        last.inputs = {x};
        last.releaseAfter = {x};
        last.fused = true;
        last.form = "rearrange";
        for (std::size_t k = 0; k + 1 < chain.size(); ++k) removed[chain[k]] = 1;
    }
    graph.removeSteps(removed);
}

}  // namespace coreml::mil

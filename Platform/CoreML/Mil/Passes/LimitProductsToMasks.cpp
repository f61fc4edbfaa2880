#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>
#include <functional>

namespace coreml::mil {

void limitProductsToMasks(StepGraph& graph) {
    // A decoder step's attention multiplies its query by every slot of a key cache, scales the
    // scores and then selects them where a mask keeps the filled slots, a constant elsewhere. The
    // scores past the mask's last kept slot are never seen, so the product (Operation::limitToMask)
    // may stop there; it needs the mask first, so the steps that make the mask move ahead
    // of it when they come after it. Moving a step earlier, to where everything it reads is
    // already made, leaves what it reads unchanged.
    auto& steps = graph.steps();
    for (std::size_t m = 0; m < steps.size(); ++m) {
        if (steps[m].opType != "matmul" || steps[m].fused || steps[m].outputs.size() != 1) continue;
        const auto soleReader = [&](ValueRef r) { return graph.soleReader(r); };
        const Shape& scores = steps[m].outputTypes[0].shape;
        if (scores.empty()) continue;
        ValueRef value = steps[m].outputs[0];
        int next = soleReader(value);
        // At most one scaling between: a mul of the scores by a constant, of their shape.
        if (next >= 0 && steps[static_cast<std::size_t>(next)].opType == "mul" && steps[static_cast<std::size_t>(next)].inputs.size() == 1 &&
            steps[static_cast<std::size_t>(next)].outputs.size() == 1 && steps[static_cast<std::size_t>(next)].outputTypes[0].shape == scores) {
            value = steps[static_cast<std::size_t>(next)].outputs[0];
            next = soleReader(value);
        }
        if (next < 0) continue;
        const auto& select = steps[static_cast<std::size_t>(next)];
        if (select.opType != "select" || select.inputs.size() != 2 || select.outputs.size() != 1 || select.outputTypes[0].shape != scores) {
            continue;
        }
        // The scores must be what the select keeps where the mask is true (its `a`), the mask a
        // runtime value along the scores' last axis.
        const Statement* statement = graph.statementNamed(select.name);
        const Binding* a = statement ? statement->input("a") : nullptr;
        const Binding* cond = statement ? statement->input("cond") : nullptr;
        if (!a || !cond || a->kind != Binding::Kind::name || cond->kind != Binding::Kind::name || !graph.named(a->name) ||
            graph.valueNamed(a->name) != value || !graph.named(cond->name)) {
            continue;
        }
        const ValueRef mask = graph.valueNamed(cond->name);
        const Type* maskType = mask >= 0 ? graph.declaredType(mask) : nullptr;
        if (!maskType || !maskType->isTensor() || maskType->shape.empty() || maskType->shape.back() != scores.back() ||
            elementCount(maskType->shape) != scores.back()) {
            continue;
        }
        // The steps after the product that the mask needs, in order; none may be the product's
        // own followers, touch a state or have been merged into another step.
        std::vector<int> chain;
        std::function<bool(ValueRef)> needs = [&](ValueRef r) {
            const int p = r >= 0 ? graph.producer(r) : -1;
            if (p < static_cast<int>(m)) return true;
            if (p == static_cast<int>(m) || p >= next || steps[static_cast<std::size_t>(p)].state >= 0 || steps[static_cast<std::size_t>(p)].fused) {
                return false;
            }
            if (std::find(chain.begin(), chain.end(), p) != chain.end()) return true;
            for (ValueRef in : steps[static_cast<std::size_t>(p)].inputs) {
                if (!needs(in)) return false;
            }
            chain.push_back(p);
            return true;
        };
        if (!needs(mask) || chain.size() > 8 || !steps[m].operation->limitToMask(mask)) continue;
        steps[m].inputs.push_back(mask);
        steps[m].releaseAfter.push_back(mask);
        graph.merge(m, "mask");
        if (chain.empty()) {
            graph.refresh();
            continue;
        }
        std::sort(chain.begin(), chain.end());
        std::vector<CompiledFunction::Step> reordered;
        reordered.reserve(steps.size());
        for (std::size_t s = 0; s < m; ++s) reordered.push_back(std::move(steps[s]));
        for (int c : chain) reordered.push_back(std::move(steps[static_cast<std::size_t>(c)]));
        for (std::size_t s = m; s < steps.size(); ++s) {
            if (std::find(chain.begin(), chain.end(), static_cast<int>(s)) == chain.end()) reordered.push_back(std::move(steps[s]));
        }
        steps = std::move(reordered);
        graph.refresh();
        m += chain.size();
    }
}

}  // namespace coreml::mil

#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include "Platform/CoreML/Mil/CopyPlan.hpp"
#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <algorithm>
#include <optional>

namespace coreml::mil {

void fuseAttention(StepGraph& graph) {
    // softmax(scale * (q·kᵀ [+ shifted position scores])) · v, each intermediate read once by the
    // next step, becomes one step that keeps a block of scores in cache from the first product to
    // the last (MergedAttention). The position-score sum was merged by fuseRearrangements; it is
    // taken over here only in the form recorded then (facts.shiftedSums).
    auto& steps = graph.steps();
    auto& facts = graph.facts();
    const auto once = [&](ValueRef r) { return r >= 0 && graph.uses(r) == 1; };
    const auto from = [&](ValueRef r) { return r >= 0 ? graph.producer(r) : -1; };
    // The recorded operands of step `s` when it is a plain matmul.
    const auto product = [&](int s) -> const ProductFact* {
        if (s < 0 || steps[static_cast<std::size_t>(s)].opType != "matmul" || steps[static_cast<std::size_t>(s)].fused) return nullptr;
        const auto it = facts.products.find(steps[static_cast<std::size_t>(s)].outputs[0]);
        return it == facts.products.end() ? nullptr : &it->second;
    };
    // A float value of fixed shape read as matrices: batches x rows x columns (rank 3, or rank 4
    // with a leading axis of one).
    struct Matrices {
        std::int64_t batches = 0, rows = 0, columns = 0;
    };
    const auto matrices = [&](ValueRef r) -> std::optional<Matrices> {
        if (r == kNoValue) return std::nullopt;
        Shape shape;
        if (r < 0) {
            const Tensor& t = graph.constants().constantHeader(r);
            if (!t.isFloat()) return std::nullopt;
            shape = t.shape;
        } else {
            const Type* t = graph.declaredType(r);
            if (!t || !t->isTensor() || !storedAsFloat(t->dtype)) return std::nullopt;
            shape = t->shape;
        }
        if (shape.size() == 4 && shape[0] == 1) shape.erase(shape.begin());
        if (shape.size() != 3 || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d <= 0; })) return std::nullopt;
        return Matrices{shape[0], shape[1], shape[2]};
    };
    const auto swapped = [&](ValueRef r) { return AttentionOperand{r, graph.leadingSwapped(r), {}}; };
    // A query read through a transpose left to its product (leading-swapped) from a sum of a
    // runtime value and a constant [heads, depth] bias (relative-position attention's u and v):
    // the bias is added as the rows are read, and the sum and the transpose go.
    const auto takeBias = [&](AttentionOperand& operand, std::int64_t batches, std::int64_t depth, std::vector<int>& gone) {
        if (!operand.swapped || !once(operand.ref)) return;
        const int split = from(operand.ref);
        if (split < 0 || steps[static_cast<std::size_t>(split)].opType != "transpose" || steps[static_cast<std::size_t>(split)].fused ||
            steps[static_cast<std::size_t>(split)].inputs.size() != 1) {
            return;
        }
        const ValueRef summed = steps[static_cast<std::size_t>(split)].inputs[0];
        const int sum = from(summed);
        const auto noted = facts.sums.find(summed);
        if (!once(summed) || sum < 0 || noted == facts.sums.end() || steps[static_cast<std::size_t>(sum)].opType != "add" ||
            steps[static_cast<std::size_t>(sum)].fused || steps[static_cast<std::size_t>(sum)].inputs.size() != 1) {
            return;
        }
        const ValueRef value = noted->second.first >= 0 ? noted->second.first : noted->second.second;
        const ValueRef bias = noted->second.first >= 0 ? noted->second.second : noted->second.first;
        if (value < 0 || bias >= 0 || bias == kNoValue || steps[static_cast<std::size_t>(sum)].inputs[0] != value) return;
        const Type* valueType = graph.declaredType(value);
        const Type* sumType = graph.declaredType(summed);
        const Tensor& values = graph.constants().constant(bias);
        Shape biasShape = values.shape;
        while (!biasShape.empty() && biasShape.front() == 1 && biasShape.size() > 2) biasShape.erase(biasShape.begin());
        if (!valueType || !sumType || valueType->shape != sumType->shape || !storedAsFloat(valueType->dtype) ||
            !storedAsFloat(sumType->dtype) || !values.buffer || !values.isFloat() || biasShape != Shape{batches, depth}) {
            return;
        }
        operand.ref = value;
        operand.bias.assign(values.f(), values.f() + values.count());
        gone.push_back(split);
        gone.push_back(sum);
    };
    std::vector<char> removed(steps.size(), 0);
    for (std::size_t s = 0; s < steps.size(); ++s) {
        auto& softmax = steps[s];
        if (softmax.opType != "softmax" || softmax.fused || softmax.outputs.size() != 1) continue;
        const auto noted = facts.softmaxes.find(softmax.outputs[0]);
        if (noted == facts.softmaxes.end()) continue;
        const ValueRef probabilities = softmax.outputs[0];
        const ValueRef x = noted->second.first;
        const auto scores = matrices(probabilities);
        const std::int64_t rank = static_cast<std::int64_t>(softmax.outputTypes[0].shape.size());
        const std::int64_t axis = noted->second.second < 0 ? noted->second.second + rank : noted->second.second;
        if (!scores || axis != rank - 1 || !once(probabilities) || !once(x)) continue;
        const int last = graph.lastReader(probabilities);
        const ProductFact* weighted = product(last);
        if (!weighted || weighted->x != probabilities || weighted->y == probabilities || weighted->transposeX || weighted->transposeY) continue;
        // The scaling left to the softmax (scaleSoftmaxInputs) is a step that hands its input on.
        ValueRef summed = x;
        int scaling = -1;
        const std::optional<float> scale = graph.softmaxScale(x);
        if (scale) {
            scaling = from(x);
            if (scaling < 0 || steps[static_cast<std::size_t>(scaling)].opType != "mul" || steps[static_cast<std::size_t>(scaling)].fused ||
                steps[static_cast<std::size_t>(scaling)].inputs.size() != 1) {
                continue;
            }
            summed = steps[static_cast<std::size_t>(scaling)].inputs[0];
            if (!once(summed)) continue;
        }
        int contentStep = from(summed), positionStep = -1, sumStep = -1;
        const ShiftedSumFact* shifted = nullptr;
        if (const auto it = facts.shiftedSums.find(summed); it != facts.shiftedSums.end()) {
            shifted = &it->second;
            sumStep = contentStep;
            if (!once(shifted->moved) || !once(shifted->other)) continue;
            contentStep = from(shifted->other);
            positionStep = from(shifted->moved);
        }
        const ProductFact* content = product(contentStep);
        if (!content || content->transposeX || !content->transposeY || content->x < 0) continue;
        const auto q = matrices(content->x), k = matrices(content->y), v = matrices(weighted->y);
        const auto result = matrices(steps[static_cast<std::size_t>(last)].outputs[0]);
        if (!q || !k || !v || !result || q->batches != scores->batches || k->batches != scores->batches ||
            v->batches != scores->batches || result->batches != scores->batches || q->rows != scores->rows ||
            k->rows != scores->columns || k->columns != q->columns || v->rows != scores->columns || result->rows != scores->rows ||
            result->columns != v->columns) {
            continue;
        }
        MergedAttention plan;
        plan.query = swapped(content->x);
        plan.key = swapped(content->y);
        plan.value = swapped(weighted->y);
        plan.batches = scores->batches;
        plan.rows = scores->rows;
        plan.keys = scores->columns;
        plan.depth = q->columns;
        plan.valueDepth = v->columns;
        plan.scale = scale.value_or(1.0f);
        if (shifted) {
            const ProductFact* position = product(positionStep);
            if (!position || position->transposeX || !position->transposeY || position->x < 0) continue;
            const auto pq = matrices(position->x), positions = matrices(position->y), moved = matrices(shifted->moved);
            if (!pq || !positions || !moved || pq->batches != plan.batches || positions->batches != plan.batches ||
                pq->rows != plan.rows || pq->columns != plan.depth || positions->columns != plan.depth ||
                moved->batches != plan.batches || moved->rows != plan.rows || moved->columns != positions->rows ||
                elementCount(shifted->plan->outputShape()) != plan.batches * plan.rows * plan.keys ||
                shifted->plan->outputShape().back() != plan.keys) {
                continue;
            }
            // Each score row must add one run of the same row of the position scores.
            const auto sources = shifted->plan->rowSources();
            const std::int64_t width = moved->columns;
            bool banded = sources && static_cast<std::int64_t>(sources->size()) == plan.batches * plan.rows;
            for (std::size_t r = 0; banded && r < sources->size(); ++r) {
                const std::int64_t source = (*sources)[r];
                banded = source / width == static_cast<std::int64_t>(r) && source % width + plan.keys <= width;
                if (banded) plan.shiftColumns.push_back(source % width);
            }
            if (!banded) continue;
            plan.positionQuery = swapped(position->x);
            plan.positions = swapped(position->y);
            plan.positionRows = positions->rows;
        }
        std::vector<int> gone{contentStep, positionStep, sumStep, scaling, static_cast<int>(s)};
        takeBias(plan.query, plan.batches, plan.depth, gone);
        if (shifted) takeBias(plan.positionQuery, plan.batches, plan.depth, gone);
        auto& merged = steps[static_cast<std::size_t>(last)];
        plan.out = merged.outputs[0];
        plan.outShape = merged.outputTypes[0].shape;
        plan.outType = merged.outputTypes[0].dtype;
        // A copying transpose that merges the heads back, the result's one reader: the result is
        // written in its order straight away.
        int merging = -1;
        if (once(plan.out)) {
            const int t = graph.lastReader(plan.out);
            const auto& step = steps[static_cast<std::size_t>(t)];
            const auto noted = facts.transposes.find(step.outputs.empty() ? kNoValue : step.outputs[0]);
            const Shape& shape = step.outputTypes.empty() ? plan.outShape : step.outputTypes[0].shape;
            const bool exchange = noted != facts.transposes.end() &&
                                  ((shape.size() == 4 && noted->second.second == std::vector<std::int64_t>{0, 2, 1, 3}) ||
                                   (shape.size() == 3 && noted->second.second == std::vector<std::int64_t>{1, 0, 2}));
            Shape exchanged = plan.outShape;
            if (exchanged.size() >= 3) std::swap(exchanged[exchanged.size() - 3], exchanged[exchanged.size() - 2]);
            if (exchange && !step.fused && step.outputs.size() == 1 && noted->second.first == plan.out && shape == exchanged &&
                storedAsFloat(step.outputTypes[0].dtype)) {
                merging = t;
                plan.out = step.outputs[0];
                plan.outShape = shape;
                plan.outType = step.outputTypes[0].dtype;
                plan.outSwapped = true;
                merged.outputs = step.outputs;
                merged.outputTypes = step.outputTypes;
                merged.name = step.name;
            }
        }
        std::vector<ValueRef> read;
        for (const AttentionOperand& o : {plan.query, plan.key, plan.value, plan.positionQuery, plan.positions}) {
            if (o.ref >= 0 && std::find(read.begin(), read.end(), o.ref) == read.end()) read.push_back(o.ref);
        }
        merged.operation = makeMergedAttention(std::move(plan));
        merged.inputs = read;
        merged.releaseAfter = read;
        merged.fused = true;
        merged.form = "attention";
        gone.push_back(merging);
        for (int r : gone) {
            if (r >= 0) removed[static_cast<std::size_t>(r)] = 1;
        }
    }
    graph.removeSteps(removed);
}

}  // namespace coreml::mil

#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <algorithm>
#include <map>

namespace coreml::mil {

void joinLinears(StepGraph& graph) {
    auto& steps = graph.steps();
    // Only layers of fixed float results, on a plain step; the first of a group runs the joined
    // product in its place (their common input is ready there) and the others go.
    std::map<ValueRef, std::vector<std::size_t>> byInput;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const auto& step = steps[s];
        if (step.opType != "linear" || step.fused || step.state >= 0 || step.outputs.size() != 1 || step.inputs.size() != 1) continue;
        const auto linear = step.operation->preparedLinear();
        const Shape& shape = step.outputTypes[0].shape;
        if (!linear || linear->x != step.inputs[0] || linear->out != step.outputs[0] || !storedAsFloat(step.outputTypes[0].dtype) ||
            shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; })) {
            continue;
        }
        byInput[step.inputs[0]].push_back(s);
    }
    std::vector<char> removed(steps.size(), 0);
    for (const auto& [x, group] : byInput) {
        if (group.size() < 2) continue;
        std::vector<compute::PreparedWeights> parts;
        std::vector<PreparedLinear> linears;
        for (std::size_t s : group) {
            linears.push_back(*steps[s].operation->preparedLinear());
            parts.push_back(*linears.back().weights);
        }
        if (std::any_of(parts.begin(), parts.end(), [&](const compute::PreparedWeights& w) {
                return w.k() != parts.front().k() || w.reduced() != parts.front().reduced();
            })) {
            continue;
        }
        const compute::PreparedWeights joined = compute::PreparedWeights::join(parts);
        const std::vector<std::int64_t> columns = joined.partColumns();
        const std::int64_t k = joined.k();
        auto& first = steps[group.front()];
        first.operation = makeOp([joined, columns, k, x = x, linears](ExecutionContext& c) {
            const Tensor input = asFloat(c.get(x));
            if (input.rank() < 1 || input.shape.back() != k) {
                throw OpFailure("linear of " + shapeText(input.shape) + " with weights of " + std::to_string(k) + " inputs");
            }
            const std::int64_t rows = input.count() / std::max<std::int64_t>(k, 1);
            std::vector<Tensor> results;
            std::vector<Tensor> biases;
            std::vector<compute::PreparedWeights::Output> outputs;
            for (std::size_t p = 0; p < linears.size(); ++p) {
                Shape shape = input.shape;
                shape.back() = columns[p];
                results.push_back(Tensor::make(input.dtype, shape));
                const float* bias = nullptr;
                if (linears[p].bias != kNoValue) {
                    biases.push_back(asFloat(c.get(linears[p].bias)));
                    if (biases.back().count() != columns[p]) {
                        throw OpFailure("bias of " + shapeText(biases.back().shape) + " for " + std::to_string(columns[p]) + " outputs");
                    }
                    bias = biases.back().f();
                }
                outputs.push_back({nullptr, columns[p], bias});
            }
            for (std::size_t p = 0; p < results.size(); ++p) outputs[p].c = results[p].f();
            joined.multiplyParts(compute::ThreadPool::shared(), false, rows, input.f(), k, outputs);
            for (std::size_t p = 0; p < results.size(); ++p) c.set(linears[p].out, std::move(results[p]));
        });
        for (std::size_t i = 1; i < group.size(); ++i) {
            first.outputs.push_back(steps[group[i]].outputs[0]);
            first.outputTypes.push_back(steps[group[i]].outputTypes[0]);
            removed[group[i]] = 1;
        }
        first.fused = true;
        first.form = "linear*" + std::to_string(group.size());
    }
    graph.removeSteps(removed);
}

}  // namespace coreml::mil

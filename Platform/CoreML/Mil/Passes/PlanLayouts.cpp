#include "Platform/CoreML/Mil/Passes/Passes.hpp"

namespace coreml::mil {

namespace {

// A transpose statement exchanging the last two axes of a rank-3 value.
bool swapsTrailingAxes(const StepGraph& graph, const Statement& statement) {
    if (statement.op != "transpose" || statement.outputs.size() != 1 || statement.outputs[0].type.shape.size() != 3) return false;
    const Binding* perm = statement.input("perm");
    const auto values = perm ? graph.literalInts(*perm) : std::nullopt;
    return values && *values == std::vector<std::int64_t>{0, 2, 1};
}

}  // namespace

void planLayouts(StepGraph& graph) {
    // A transpose costs a pass over its value unless the step on one side of it reads or writes
    // the value in the other layout itself. Offered here from the program as written; each
    // operation knows whether it can take its offer when it is built.
    auto& offers = graph.facts().layoutOffers;
    for (const auto& statement : graph.function().statements) {
        if (statement.outputs.size() != 1) continue;
        const std::string& name = statement.outputs[0].name;
        std::string argument;
        const Statement* reader = graph.onlyReader(name, &argument);
        if (!reader) continue;
        if (statement.op == "transpose") {
            if (reader->op == "matmul" && (argument == "x" || argument == "y")) {
                offers[name] = LayoutOffer::leadingSwapForMatmul;
            } else if (reader->op == "conv" && argument == "x") {
                offers[name] = LayoutOffer::trailingSwapForConvolution;
            }
        } else if (statement.op == "conv" && statement.outputs[0].type.shape.size() == 3 && argument == "x" &&
                   swapsTrailingAxes(graph, *reader)) {
            offers[name] = LayoutOffer::trailingSwapForTranspose;
        }
    }
}

}  // namespace coreml::mil

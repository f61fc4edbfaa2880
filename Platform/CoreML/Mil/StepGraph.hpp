#pragma once

// The loader's intermediate form. A function is read into a list of steps; the passes
// (Mil/Passes/) then rewrite that list, each asking the graph who makes and who reads a value,
// what type it was declared with and what the operations recorded about themselves as they were
// built (the facts). Every decision to merge steps is taken here, on the graph, never by an
// operation looking at the statements after its own.

#include "Platform/CoreML/Mil/Ast.hpp"
#include "Platform/CoreML/Mil/CompiledFunction.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coreml::mil {

class CopyPlan;

/// A matmul's operands.
struct ProductFact {
    ValueRef x = kNoValue, y = kNoValue;
    bool transposeX = false, transposeY = false;
};

/// A layer norm's input, axes as written and parameters.
struct LayerNormFact {
    ValueRef x = kNoValue;
    std::vector<std::int64_t> axes;
    RowNormalisation norm;
};

/// An inference-mode batch norm's input and its per-channel scale and shift (axis 1).
struct ChannelAffineFact {
    ValueRef x = kNoValue;
    std::vector<float> scale, shift;
};

/// A sum of a value and the planned rearrangement of another (the rearranged input, the other
/// addend and the plan).
struct ShiftedSumFact {
    ValueRef moved = kNoValue, other = kNoValue;
    std::shared_ptr<const CopyPlan> plan;
};

/// A layout other than its declared one that a value may be stored in.
enum class LayoutOffer {
    /// A transpose's result left in its input's storage, two leading axes exchanged, for the one
    /// matmul that reads it through strides.
    leadingSwapForMatmul,
    /// A transpose's result ([N, T, C] -> [N, C, T]) left in its input's storage for the one
    /// convolution that reads it as [N, T, C].
    trailingSwapForConvolution,
    /// A convolution's rank-3 result written as [N, T, C] for the one transpose that exchanges
    /// its last two axes, which then only relabels it.
    trailingSwapForTranspose,
};

/// The facts of one function, each keyed by the result it describes.
struct GraphFacts {
    std::map<ValueRef, ProductFact> products;
    std::map<ValueRef, std::pair<ValueRef, std::int64_t>> softmaxes;                  // result -> x, axis
    std::map<ValueRef, std::pair<ValueRef, std::vector<std::int64_t>>> transposes;   // result -> x, perm
    std::map<ValueRef, std::pair<ValueRef, ValueRef>> sums;                          // result -> x, y
    std::map<ValueRef, std::pair<ValueRef, ValueRef>> scalings;  // a mul by a constant: result -> runtime x, factor
    std::map<ValueRef, LayerNormFact> layerNorms;
    std::map<ValueRef, ChannelAffineFact> channelAffines;
    std::map<ValueRef, ShiftedSumFact> shiftedSums;
    /// Runtime values stored with their two leading axes exchanged (a transpose left to the
    /// matmul that reads them through strides).
    std::vector<ValueRef> leadingSwapped;
    /// Rank-3 runtime values stored with their last two axes exchanged ([N, T, C] for [N, C, T]:
    /// a transpose left to the convolution that writes or reads them).
    std::vector<ValueRef> trailingSwapped;
    /// Layouts planned before the statements are built (planLayouts), by the name of the result
    /// they are offered for; the operation that makes it takes one up or leaves it.
    std::map<std::string, LayoutOffer> layoutOffers;
    /// Runtime values still to be multiplied by a scale the softmax that reads them applies.
    std::map<ValueRef, float> softmaxScales;
    /// Runtime values already passed through the activation or scaling of the one statement that
    /// reads them (their product applied it); that statement hands them on.
    std::vector<ValueRef> activated;
};

/// What the passes may ask the loader about constants.
class ConstantSource {
public:
    virtual ~ConstantSource() = default;
    /// The constant's value; a weight whose reading was put off is read now.
    virtual const Tensor& constant(ValueRef ref) = 0;
    /// Type and shape of a constant, without reading a weight whose reading was put off.
    virtual const Tensor& constantHeader(ValueRef ref) const = 0;
};

class StepGraph {
public:
    using Step = CompiledFunction::Step;

    StepGraph(const Function& function, CompiledFunction& compiled, ConstantSource& constants);

    // The program as written, for decisions taken before its statements are built.
    /// References by name to `name` in statements and function outputs.
    int references(const std::string& name) const;
    /// The statement that reads the value named `name` when one reference in one statement is all
    /// that reads it (not a function output), with the argument it is bound to; else nullptr.
    const Statement* onlyReader(const std::string& name, std::string* argument = nullptr) const;
    const Function& function() const { return function_; }
    /// The integers of a literal, or of the const statement a name is bound to; nullopt for
    /// anything else.
    std::optional<std::vector<std::int64_t>> literalInts(const Binding& binding) const;
    /// The statement whose first output is named `name`, or nullptr.
    const Statement* statementNamed(const std::string& name) const;

    // Names.
    void bind(const std::string& name, ValueRef ref);
    /// The value a name is bound to (kNoValue when none).
    ValueRef valueNamed(const std::string& name) const;
    bool named(const std::string& name) const { return names_.count(name) != 0; }

    // The steps and their values.
    std::vector<Step>& steps() { return compiled_.steps; }
    const std::vector<Step>& steps() const { return compiled_.steps; }
    Step& step(int s) { return compiled_.steps[static_cast<std::size_t>(s)]; }
    CompiledFunction& compiled() { return compiled_; }
    const CompiledFunction& compiled() const { return compiled_; }
    ConstantSource& constants() { return constants_; }
    GraphFacts& facts() { return facts_; }
    const GraphFacts& facts() const { return facts_; }

    /// Reindexes producers, readers and declared types after the steps changed. The index is
    /// what the steps were at the last call: a pass that edits steps reads it as they were when
    /// it began and calls this when it is done.
    void refresh();
    /// The step that makes runtime value `r` (-1: an input, a constant or none).
    int producer(ValueRef r) const;
    /// Reads of `r` by steps, a function output counting as two.
    int uses(ValueRef r) const;
    /// The last step that reads `r` (-1: none).
    int lastReader(ValueRef r) const;
    /// The one step that reads `r`, or -1.
    int soleReader(ValueRef r) const { return uses(r) == 1 ? lastReader(r) : -1; }
    /// The type `r` was declared with (an input's or a step's output), or nullptr.
    const Type* declaredType(ValueRef r) const;

    bool leadingSwapped(ValueRef r) const;
    bool trailingSwapped(ValueRef r) const;
    bool activated(ValueRef r) const;
    std::optional<float> softmaxScale(ValueRef r) const;

    /// Step `s` now only hands `from` on as its first output (its inputs stay as they are), its
    /// work taken over by another step. Unless `fused` is false, later passes leave the step.
    void handOn(std::size_t s, ValueRef from, bool fused = true);
    /// Asks the operation of step `s` to apply its epilogue with `part` added as it writes its
    /// result; whether it does (it keeps what it had when not).
    bool extendEpilogue(std::size_t s, const std::function<void(Epilogue&)>& part);
    /// Records that step `s` took over the work of a step of kind `what` (the step dump).
    void merge(std::size_t s, const std::string& what);
    /// Leaves out the steps marked in `removed` (one mark per step at the last refresh) and refreshes.
    void removeSteps(const std::vector<char>& removed);

    /// The program after the passes, one line per step: `outputs = form(runtime inputs)`, values
    /// by their names in the program; `form` is the operation, `pass` for a step that hands its
    /// input on, `relabel` for one that hands it on with axes relabelled, or what a pass merged
    /// into the step (Step::form).
    std::string dump() const;

private:
    const Function& function_;
    CompiledFunction& compiled_;
    ConstantSource& constants_;
    GraphFacts facts_;
    std::map<std::string, int> references_;
    std::map<std::string, const Statement*> statements_;  // by first output name
    std::map<std::string, ValueRef> names_;
    std::vector<int> producer_, uses_, reader_;
    // Per slot: the step whose outputs declare its type and the output's place (step -1: the
    // input port of that place).
    std::vector<std::pair<int, std::size_t>> types_;
};

}  // namespace coreml::mil

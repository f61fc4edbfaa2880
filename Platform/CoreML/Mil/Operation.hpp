#pragma once

// The contract between the program loader and the operations: an operation is built once at
// load from an OpBuilder (arguments checked, constant parameters read, weights prepared) and then
// run cheaply on every prediction through an ExecutionContext. OpBuilder.hpp and OpRegistry.hpp
// hold the load side.

#include "Platform/CoreML/Mil/Ast.hpp"
#include "Platform/CoreML/Mil/Tensor.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace compute {
class PreparedWeights;
}

namespace coreml::mil {

/// Where a value lives: >= 0 a per-prediction slot, < 0 a load-time constant (-1 - index).
using ValueRef = std::int32_t;
constexpr ValueRef kNoValue = std::numeric_limits<std::int32_t>::min();

/// The buffers of the state parameters of one MLState.
struct StateStorage {
    std::vector<std::string> names;
    std::vector<Tensor> buffers;  ///< fp32 or int32 storage, declared shape
};

/// What the interpreter knows at load about one step that lets its operation reuse storage.
struct StepFacts {
    /// Runtime values this step reads for the last time.
    const std::vector<ValueRef>* lastUses = nullptr;
    /// A state whose contents this step may change in place: the step updates a value read from
    /// that state which nothing else reads, and the state is written with the result before it is
    /// read again (-1: none).
    int stateUpdatedInPlace = -1;
};

class ExecutionContext {
public:
    ExecutionContext(std::vector<Tensor>& slots, const std::deque<Tensor>& constants, StateStorage* states)
        : slots_(slots), constants_(constants), states_(states) {}

    const Tensor& get(ValueRef ref) const {
        return ref >= 0 ? slots_[static_cast<std::size_t>(ref)] : constants_[static_cast<std::size_t>(-1 - ref)];
    }
    void set(ValueRef ref, Tensor value) { slots_[static_cast<std::size_t>(ref)] = std::move(value); }
    /// The buffer of state parameter `index`; throws when the prediction has no state.
    Tensor& state(int index);

    void setStep(const StepFacts& facts) { step_ = facts; }
    const StepFacts& step() const { return step_; }
    /// The value of `ref` with storage the caller may overwrite: the value itself when this is its
    /// last use and nothing else shares its storage, else a copy.
    Tensor writable(ValueRef ref);
    /// The value of `ref` when this is its last use and nothing else shares its storage, so an
    /// elementwise operation may write its result over it; else an empty tensor (no buffer).
    Tensor reusable(ValueRef ref);

private:
    std::vector<Tensor>& slots_;
    const std::deque<Tensor>& constants_;
    StateStorage* states_;
    StepFacts step_;
};

/// A layer norm over the last axis of a value: its result and the result's shape, its constant
/// gamma and beta (kNoValue when absent) and epsilon.
struct RowNormalisation {
    ValueRef result = kNoValue, gamma = kNoValue, beta = kNoValue;
    float epsilon = 0.0f;
    Shape shape;
};

/// What a product applies to its result as it writes it, in this order: the activation, the
/// scaling, a gated linear unit, a batch norm along the channels (and a silu after it), a residual
/// block's shortcut (and a relu after it), then layer norms of the rows of the sum. Each kernel
/// takes the parts its paths can apply (Operation::takeEpilogue).
struct Epilogue {
    enum class Activation { none, relu, silu };
    Activation activation = Activation::none;
    /// A factor the activated result is multiplied by (a feed-forward module's half step).
    float scale = 1.0f;
    /// The channels (axis 1) halved: the first half times the sigmoid of the second.
    bool gatedLinearUnit = false;
    /// y = x * channelScale[c] + channelShift[c] along axis 1 (an inference-mode batch norm of
    /// constant statistics), then a silu when channelSilu; empty: none.
    std::vector<float> channelScale, channelShift;
    bool channelSilu = false;
    /// A value computed earlier, of the result's shape and stored in the result's order, added to
    /// it (a residual block's sum); kNoValue: none.
    ValueRef shortcut = kNoValue;
    /// A relu of the sum with the shortcut.
    bool reluAfterShortcut = false;
    /// Layer norms of the sum over its last axis, each of the one before, written as further results.
    std::vector<RowNormalisation> norms;

    bool empty() const {
        return activation == Activation::none && scale == 1.0f && !gatedLinearUnit && channelScale.empty() &&
               shortcut == kNoValue && !reluAfterShortcut && norms.empty();
    }
};

/// A product with constant prepared weights and nothing applied after it: out = x·Wᵀ (+ bias).
struct PreparedLinear {
    ValueRef x, bias, out;
    const compute::PreparedWeights* weights;
};

class Operation {
public:
    virtual ~Operation() = default;
    virtual void run(ExecutionContext& context) = 0;
    /// The work this operation does after its product as it writes its result.
    virtual const Epilogue* epilogue() const { return nullptr; }
    /// Asked at load by a pass that merged the steps after this one: whether this operation
    /// applies `epilogue` (its present one with one more part) as it writes its result. It keeps
    /// what it had when it cannot.
    virtual bool takeEpilogue(const Epilogue& /*epilogue*/) { return false; }
    /// Asked at load of a matmul whose result a select keeps only where runtime `mask` along the
    /// last axis is true: whether it computes only up to the mask's last true entry.
    virtual bool limitToMask(ValueRef /*mask*/) { return false; }
    /// What a product with prepared weights reads and writes, for joining it at load with others
    /// that read the same input.
    virtual std::optional<PreparedLinear> preparedLinear() const { return std::nullopt; }
};

/// Thrown by an operation when its runtime inputs do not fit (shapes that do not broadcast...).
/// The interpreter turns it into MLModelError::predictionFailed naming the operation.
struct OpFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Helper for the common case: an operation written as a lambda over the context.
class LambdaOperation : public Operation {
public:
    explicit LambdaOperation(std::function<void(ExecutionContext&)> body) : body_(std::move(body)) {}
    void run(ExecutionContext& context) override { body_(context); }

private:
    std::function<void(ExecutionContext&)> body_;
};

/// The operation left in place of a step whose work another step took over: it hands a value on
/// under the step's own name, relabelled with permuted axes when it has a permutation (a
/// transpose whose exchange its reader or writer does).
class HandOn : public Operation {
public:
    HandOn(ValueRef from, ValueRef to, std::vector<std::int64_t> relabel = {})
        : from_(from), to_(to), relabel_(std::move(relabel)) {}
    void run(ExecutionContext& context) override;
    bool relabels() const { return !relabel_.empty(); }

private:
    ValueRef from_, to_;
    std::vector<std::int64_t> relabel_;
};

inline std::unique_ptr<Operation> makeOp(std::function<void(ExecutionContext&)> body) {
    return std::make_unique<LambdaOperation>(std::move(body));
}

}  // namespace coreml::mil

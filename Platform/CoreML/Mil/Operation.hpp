#pragma once

// The contract between the program loader and the operations: an operation is built once at
// load from an OpBuilder (arguments checked, constant parameters read, weights prepared) and then
// run cheaply on every prediction through an ExecutionContext.

#include "Platform/CoreML/Mil/Ast.hpp"
#include "Platform/CoreML/Mil/Tensor.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coreml::mil {

/// Where a value lives: >= 0 a per-prediction slot, < 0 a load-time constant (-1 - index).
using ValueRef = std::int32_t;
constexpr ValueRef kNoValue = std::numeric_limits<std::int32_t>::min();

/// The buffers of the state parameters of one MLState.
struct StateStorage {
    std::vector<std::string> names;
    std::vector<Tensor> buffers;  ///< fp32 or int32 storage, declared shape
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

private:
    std::vector<Tensor>& slots_;
    const std::deque<Tensor>& constants_;
    StateStorage* states_;
};

class Operation {
public:
    virtual ~Operation() = default;
    virtual void run(ExecutionContext& context) = 0;
};

/// Thrown by an operation when its runtime inputs do not fit (shapes that do not broadcast...).
/// The interpreter turns it into MLModelError::predictionFailed naming the operation.
struct OpFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class FunctionBuilder;

/// What an operation factory sees of its statement. Arguments are looked up among the inputs
/// and then among the attributes (older constexpr forms put parameters there).
class OpBuilder {
public:
    OpBuilder(FunctionBuilder& function, const Statement& statement, std::vector<ValueRef> outputs);

    const Statement& statement() const { return statement_; }
    const std::string& opType() const { return statement_.op; }
    /// 15 for ios15 ... 18 for ios18.
    int opsetVersion() const;

    bool has(const std::string& argument) const;
    /// The value bound to a required argument; fails the load when it is missing.
    ValueRef input(const std::string& argument);
    /// kNoValue when absent.
    ValueRef optionalInput(const std::string& argument);
    /// The members of a tuple binding `(a, b, c)` (a single value gives one member).
    std::vector<ValueRef> tuple(const std::string& argument);

    bool isConstant(ValueRef ref) const { return ref < 0 && ref != kNoValue; }
    const Tensor& constant(ValueRef ref) const;
    /// The constant bound to `argument`, or null when absent; fails when it is not constant.
    const Tensor* constantArgument(const std::string& argument);

    std::int64_t intParam(const std::string& argument, std::optional<std::int64_t> fallback = std::nullopt);
    float floatParam(const std::string& argument, std::optional<float> fallback = std::nullopt);
    bool boolParam(const std::string& argument, std::optional<bool> fallback = std::nullopt);
    std::string stringParam(const std::string& argument, std::optional<std::string> fallback = std::nullopt);
    std::vector<std::int64_t> intsParam(const std::string& argument,
                                        std::optional<std::vector<std::int64_t>> fallback = std::nullopt);

    /// The state parameter an argument names (for read_state / write_state).
    int stateIndex(const std::string& argument);

    std::size_t outputCount() const { return outputs_.size(); }
    ValueRef output(std::size_t index) const;
    const Type& outputType(std::size_t index) const;
    DType outputDType(std::size_t index) const { return outputType(index).dtype; }

    /// Fails the load: MLModelError damaged, naming the operation and the line.
    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void unsupported(const std::string& message) const;

    const std::vector<ValueRef>& usedInputs() const { return used_; }
    bool usesState() const { return usesState_; }

private:
    ValueRef resolve(const Binding& binding);
    ValueRef attributeValue(const std::string& argument);

    FunctionBuilder& function_;
    const Statement& statement_;
    std::vector<ValueRef> outputs_;
    std::vector<ValueRef> used_;
    bool usesState_ = false;
};

using OpFactory = std::function<std::unique_ptr<Operation>(OpBuilder&)>;

/// Operation name -> factory. One registration function per family of operations.
class OpRegistry {
public:
    static const OpRegistry& shared();
    void add(const std::string& opType, OpFactory factory);
    const OpFactory* find(const std::string& opType) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, OpFactory> factories_;
};

void registerElementwiseOps(OpRegistry& registry);
void registerReductionOps(OpRegistry& registry);
void registerLinearAlgebraOps(OpRegistry& registry);
void registerConvolutionOps(OpRegistry& registry);
void registerNormalizationOps(OpRegistry& registry);
void registerShapeOps(OpRegistry& registry);
void registerGatherScatterOps(OpRegistry& registry);
void registerRecurrentOps(OpRegistry& registry);
void registerAttentionOps(OpRegistry& registry);
void registerConstexprOps(OpRegistry& registry);
void registerStateOps(OpRegistry& registry);

/// Helper for the common case: an operation written as a lambda over the context.
class LambdaOperation : public Operation {
public:
    explicit LambdaOperation(std::function<void(ExecutionContext&)> body) : body_(std::move(body)) {}
    void run(ExecutionContext& context) override { body_(context); }

private:
    std::function<void(ExecutionContext&)> body_;
};

inline std::unique_ptr<Operation> makeOp(std::function<void(ExecutionContext&)> body) {
    return std::make_unique<LambdaOperation>(std::move(body));
}

}  // namespace coreml::mil

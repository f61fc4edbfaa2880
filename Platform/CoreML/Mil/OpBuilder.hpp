#pragma once

#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/CoreML/Mil/Ast.hpp"
#include "Platform/CoreML/Mil/FunctionScope.hpp"
#include "Platform/CoreML/Mil/Operation.hpp"
#include "Platform/CoreML/Mil/StepGraph.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace coreml::mil {

/// What an operation factory sees of its statement. Arguments are looked up among the inputs
/// and then among the attributes (older constexpr forms put parameters there).
class OpBuilder {
public:
    OpBuilder(FunctionScope& function, const Statement& statement, std::vector<ValueRef> outputs);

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
    /// Type and shape of a constant without reading a large weight from its file.
    const Tensor& constantHeader(ValueRef ref) const;
    /// A float constant as a rows x columns matrix converted once for products; the operation
    /// must then not read the constant itself (FunctionScope::prepareWeights).
    compute::PreparedWeights prepareWeights(ValueRef ref, std::int64_t rows, std::int64_t columns, bool transposed);
    /// Whether this statement's one result, computed at run time from runtime value `x` (kNoValue
    /// when there is no such input), is stored in the layout planned for it (`offer`): it then
    /// is, and the value is marked (leading- or trailing-swapped).
    bool storeAs(LayoutOffer offer, ValueRef x = kNoValue);
    /// Whether runtime value `ref` is stored with its two leading axes exchanged.
    bool leadingSwapped(ValueRef ref) const;
    /// Whether runtime value `ref` of rank 3 is stored with its last two axes exchanged.
    bool trailingSwapped(ValueRef ref) const;
    /// Records that this statement's result is the product of runtime-read operands x and y (a
    /// matmul), or the softmax of x along `axis`, for load passes that merge attention's steps.
    void noteProduct(ValueRef x, ValueRef y, bool transposeX, bool transposeY);
    void noteSoftmax(ValueRef x, std::int64_t axis);
    /// The same for a transpose of x that copies, and a sum of x and y.
    void noteTranspose(ValueRef x, const std::vector<std::int64_t>& perm);
    void noteSum(ValueRef x, ValueRef y);
    /// The same for a multiplication of runtime value x by constant `factor`.
    void noteScaling(ValueRef x, ValueRef factor);
    /// The same for a layer norm of x over the axes `axes` (as written).
    void noteLayerNorm(ValueRef x, const std::vector<std::int64_t>& axes, ValueRef gamma, ValueRef beta, float epsilon);
    /// The same for an inference-mode batch norm of x with constant statistics:
    /// y = x * scale[c] + shift[c] along axis 1.
    void noteChannelAffine(ValueRef x, std::vector<float> scale, std::vector<float> shift);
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
    /// The state parameter named by the last stateIndex() call (-1: none).
    int usedState() const { return usedState_; }

private:
    ValueRef resolve(const Binding& binding);
    ValueRef attributeValue(const std::string& argument);

    FunctionScope& function_;
    const Statement& statement_;
    std::vector<ValueRef> outputs_;
    std::vector<ValueRef> used_;
    bool usesState_ = false;
    int usedState_ = -1;
};

}  // namespace coreml::mil

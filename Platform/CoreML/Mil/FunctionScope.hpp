#pragma once

// What an operation's factory, through its OpBuilder, may ask of the function being built: names
// resolved to values, constants added and read, weights prepared, the step graph's facts. The
// loader (FunctionBuilder) implements it; the factories sit on a floor below the loader and
// reach it only through this.

#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/CoreML/Mil/Ast.hpp"
#include "Platform/CoreML/Mil/Operation.hpp"
#include "Platform/CoreML/Mil/StepGraph.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace coreml::mil {

class FunctionScope : public ConstantSource {
public:
    /// The value a name refers to at `line`; fails the load when nothing of that name is defined.
    virtual ValueRef lookup(const std::string& name, int line) const = 0;
    virtual ValueRef addConstant(Tensor value) = 0;
    /// A float constant seen as a rows x columns matrix, converted once for the products of the
    /// operation being built (see compute::PreparedWeights).
    virtual compute::PreparedWeights prepareWeights(ValueRef ref, std::int64_t rows, std::int64_t columns, bool transposed) = 0;
    /// One reference by name to a value, for the count of the references still to come.
    virtual void noteUse(ValueRef ref) = 0;
    virtual Tensor literalTensor(const Literal& literal, int line) = 0;
    /// The index of the state parameter `name` (-1: not a state).
    virtual int stateIndex(const std::string& name) const = 0;
    /// The function's steps, their values and what the operations record about themselves.
    virtual StepGraph& graph() = 0;
    virtual int opsetVersion() const = 0;
    virtual const std::filesystem::path& file() const = 0;
    [[noreturn]] virtual void fail(int line, const std::string& message) const = 0;
};

}  // namespace coreml::mil

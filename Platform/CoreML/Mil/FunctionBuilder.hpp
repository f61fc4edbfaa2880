#pragma once

#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/CoreML/Mil/CompiledFunction.hpp"
#include "Platform/CoreML/Mil/FunctionScope.hpp"
#include "Platform/CoreML/Mil/StepGraph.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace coreml::mil {

class OpBuilder;

/// The weight files of one model folder, opened on first reference and shared by functions.
class WeightStore {
public:
    explicit WeightStore(std::filesystem::path modelFolder) : folder_(std::move(modelFolder)) {}
    /// `@model_path/weights/weight.bin` -> the mapped file; any other prefix or a `..` component
    /// is refused (damaged) so that a model cannot read files outside its folder.
    const WeightFile& file(const std::string& pathInProgram, const std::filesystem::path& milFile);

private:
    std::filesystem::path folder_;
    std::map<std::string, std::shared_ptr<WeightFile>> files_;
};

/// Turns a parsed function into a CompiledFunction.
class FunctionBuilder : public FunctionScope {
public:
    /// Weights prepared for products come from `cache` when it holds them and are kept in it.
    FunctionBuilder(const Function& function, const std::filesystem::path& milFile, WeightStore& weights,
                    compute::PreparedWeightsCache* cache = nullptr);
    /// The function ready to run; `stepDump`, when given, receives its steps after the passes
    /// (StepGraph::dump).
    CompiledFunction build(std::string* stepDump = nullptr);

    // For OpBuilder (FunctionScope).
    ValueRef lookup(const std::string& name, int line) const override;
    ValueRef addConstant(Tensor value) override;
    /// The constant's value; a weight whose reading was put off is read now.
    const Tensor& constant(ValueRef ref) override;
    /// Type and shape of a constant, without reading a weight whose reading was put off.
    const Tensor& constantHeader(ValueRef ref) const override;
    /// A float constant seen as a rows x columns matrix, converted once for the products of the
    /// operation being built (see compute::PreparedWeights), straight from the weight file when
    /// its reading was put off. Once no later statement names the constant, its float copy is
    /// dropped (or never made): the operation reads it only through the result.
    compute::PreparedWeights prepareWeights(ValueRef ref, std::int64_t rows, std::int64_t columns, bool transposed) override;
    /// One reference by name to a value, for the count of the references still to come.
    void noteUse(ValueRef ref) override;
    Tensor literalTensor(const Literal& literal, int line) override;
    int stateIndex(const std::string& name) const override;
    /// The function's steps, their values and what the operations record about themselves.
    StepGraph& graph() override { return graph_; }
    int opsetVersion() const override { return compiled_.opsetVersion; }
    const std::filesystem::path& file() const override { return milFile_; }
    [[noreturn]] void fail(int line, const std::string& message) const override;

private:
    void addParameters();
    void addStatement(const Statement& statement);
    void checkDeclared(const Tensor& value, const Type& declared, const Statement& statement) const;
    /// A declared tensor larger than the machine's memory is refused at load, not at the first prediction.
    void checkDeclaredSize(const NamedType& declared, int line) const;
    void materialise(std::size_t index);
    /// Drops constant `index`'s float storage and its stored bytes once nothing reads them again.
    void release(std::size_t index);
    /// After an operation is built: weights it did not take are read; weights taken with no
    /// reference left lose their float copy.
    void settleWeights(const OpBuilder& builder);
    /// After an operation ran once at load: constants it was the last reader of are dropped.
    void dropFoldedInputs(const OpBuilder& builder);

    const Function& function_;
    std::filesystem::path milFile_;
    WeightStore& weights_;
    compute::PreparedWeightsCache* cache_;
    CompiledFunction compiled_;
    std::map<std::string, int> states_;
    std::int64_t stateElements_ = 0;

    // Large float weights of a const statement are read from their file only when an operation
    // needs them as floats; operations that convert them for their products read the file.
    struct Deferred {
        const WeightFile* file = nullptr;
        std::uint64_t offset = 0;
        DType dtype = DType::fp32;
    };
    std::map<std::size_t, Deferred> deferred_;
    std::vector<int> remainingUses_;         // per constant; -1 where not counted
    std::vector<char> readAtRunTime_;        // per constant: a prediction step reads its values
    std::vector<ValueRef> taken_;            // prepared by the operation being built
    StepGraph graph_;
};

}  // namespace coreml::mil

#pragma once

#include "Platform/CoreML/Mil/CompiledFunction.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace coreml::mil {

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
class FunctionBuilder {
public:
    FunctionBuilder(const Function& function, const std::filesystem::path& milFile, WeightStore& weights);
    CompiledFunction build();

    // For OpBuilder.
    ValueRef lookup(const std::string& name, int line) const;
    ValueRef addConstant(Tensor value);
    const Tensor& constant(ValueRef ref) const;
    Tensor literalTensor(const Literal& literal, int line);
    int stateIndex(const std::string& name) const;
    int opsetVersion() const { return compiled_.opsetVersion; }
    const std::filesystem::path& file() const { return milFile_; }
    [[noreturn]] void fail(int line, const std::string& message) const;

private:
    void addParameters();
    void addStatement(const Statement& statement);
    void checkDeclared(const Tensor& value, const Type& declared, const Statement& statement) const;
    /// A declared tensor larger than the machine's memory is refused at load, not at the first prediction.
    void checkDeclaredSize(const NamedType& declared, int line) const;
    void computeReleases();
    void findStateUpdatesInPlace();

    const Function& function_;
    std::filesystem::path milFile_;
    WeightStore& weights_;
    CompiledFunction compiled_;
    std::map<std::string, ValueRef> names_;
    std::map<std::string, int> states_;
    std::int64_t stateElements_ = 0;
};

/// Checks a produced value against its declared type: rank and fixed extents must agree; the
/// storage is converted when the operation produced the other number kind. Throws OpFailure.
void conformToDeclared(Tensor& value, const Type& declared);

}  // namespace coreml::mil

#pragma once

#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/Mil/CompiledFunction.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace coreml::mil {

/// A loaded model folder with one compiled function (the one selected at load).
class ProgramModel {
public:
    /// The largest program file (model.mil) a load reads; a larger one is refused as damaged
    /// before it is read. The program holds operations only, a few hundred bytes each with
    /// their names and types (constants of more than a handful of values live in the weight
    /// files): the largest real programs, transformers of many layers with several functions,
    /// hold a few megabytes. 64 MB is room for some 200,000 operations of over 300 bytes,
    /// four times the most a model package may hold.
    static constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{64} << 20;

    static std::unique_ptr<ProgramModel> load(const std::filesystem::path& folder,
                                              const std::optional<std::string>& functionName);

    const MLModelDescription& description() const { return description_; }
    const CompiledFunction& function() const { return function_; }

    /// Checks an input shape against its port (rank, fixed extents, flexible ranges or
    /// enumerations); returns an error text, empty when it fits.
    static std::string checkShape(const CompiledFunction::Port& port, const Shape& shape);

    /// Runs the function. `inputs` must hold every input (already checked by the caller);
    /// returns the outputs by name. Throws MLModelError predictionFailed when an operation fails.
    std::map<std::string, Tensor> run(std::map<std::string, Tensor> inputs, StateStorage* states) const;

    std::shared_ptr<StateStorage> newState() const;

    /// Whether the model's products run in reduced precision (compute::reducedPrecisionForModel).
    bool reducedPrecision() const { return reducedPrecision_; }

    /// Whether the prepared weights came from their cache, were written to it, or neither (and why).
    const compute::PreparedWeightsCache::Report& preparedWeights() const { return preparedWeights_; }

private:
    CompiledFunction function_;
    bool reducedPrecision_ = false;
    compute::PreparedWeightsCache::Report preparedWeights_;
    MLModelDescription description_;
};

}  // namespace coreml::mil

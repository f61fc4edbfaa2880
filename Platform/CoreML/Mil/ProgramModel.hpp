#pragma once

#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/Mil/CompiledFunction.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace coreml::mil {

/// A loaded model folder with one compiled function (the one selected at load).
class ProgramModel {
public:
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

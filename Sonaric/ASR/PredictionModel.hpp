#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"

#include <memory>

namespace coreml {
class MLModel;
}

namespace sonaric {

/// What the recogniser needs of a compiled model: its description and synchronous
/// predictions. Loaded Core ML models serve through `wrap`; tests script their own networks
/// behind the same interface.
class PredictionModel {
public:
    virtual ~PredictionModel() = default;

    virtual const coreml::MLModelDescription& modelDescription() const = 0;

    /// Runs the model; outputs named in `options.outputBackings` are written into those arrays
    /// and returned as the values. Failures are thrown as the model raises them.
    virtual std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                                  const coreml::MLPredictionOptions& options) = 0;

    /// A loaded Core ML model behind this interface; null stays null.
    static std::shared_ptr<PredictionModel> wrap(std::shared_ptr<coreml::MLModel> model);
    /// The Core ML model behind a wrapped one, or null for any other implementation.
    virtual std::shared_ptr<coreml::MLModel> coreMLModel() const { return nullptr; }
};

}  // namespace sonaric

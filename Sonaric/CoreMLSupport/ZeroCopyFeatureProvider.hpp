#pragma once

#include "Platform/CoreML/MLModel.hpp"

#include <map>
#include <memory>
#include <string>

namespace sonaric {

/// A feature provider over a fixed dictionary, used to pass one model's outputs to the next
/// model without copying the arrays.
class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features);

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;
    const std::map<std::string, coreml::MLFeatureValue>& features() const { return features_; }

    /// The feature `outputName` of `provider` under the name `to`, or null when it has none.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& provider,
                                                          const std::string& outputName, const std::string& to);

private:
    std::map<std::string, coreml::MLFeatureValue> features_;
};

/// The model's prediction, as a blocking call (run it on a worker thread); errors pass through.
std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(coreml::MLModel& model, const coreml::MLFeatureProvider& input,
                                                            const coreml::MLPredictionOptions& options = {});

}  // namespace sonaric

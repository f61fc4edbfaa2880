#include "Sonaric/CoreMLSupport/ZeroCopyFeatureProvider.hpp"

namespace sonaric {

ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
    : features_(std::move(features)) {}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : features_) names.insert(entry.first);
    return names;
}

std::optional<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& featureName) const {
    auto it = features_.find(featureName);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& provider,
                                                                        const std::string& outputName, const std::string& to) {
    auto value = provider.featureValue(outputName);
    if (!value) return nullptr;
    return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{{to, *value}});
}

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(coreml::MLModel& model, const coreml::MLFeatureProvider& input,
                                                            const coreml::MLPredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonaric

#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace sonaric {

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
    : features_(std::move(features)) {}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : features_) names.insert(entry.first);
    return names;
}

std::optional<coreml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& featureName) const {
    auto it = features_.find(featureName);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& provider, const std::string& outputName, const std::string& to,
    std::map<std::string, coreml::MLFeatureValue> additionalFeatures) {
    auto value = provider.featureValue(outputName);
    if (!value) return nullptr;
    additionalFeatures[to] = *value;
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batch(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t k = 0; k < n; ++k) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
            {"waveform", coreml::MLFeatureValue(waveforms[k])}, {"mask", coreml::MLFeatureValue(masks[k])}}));
    }
    return providers;
}

}  // namespace sonaric

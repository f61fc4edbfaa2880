#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"

#include <stdexcept>

namespace coreml {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
    : dictionary_(std::move(dictionary)) {}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays) {
    for (const auto& [name, array] : arrays) {
        if (!array) {
            throw std::invalid_argument("feature '" + name + "' has no multi-array");
        }
        dictionary_.emplace(name, MLFeatureValue(array));
    }
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : dictionary_) {
        names.insert(entry.first);
    }
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& featureName) const {
    auto it = dictionary_.find(featureName);
    if (it == dictionary_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::shared_ptr<MLMultiArray> MLDictionaryFeatureProvider::multiArray(const std::string& featureName) const {
    auto it = dictionary_.find(featureName);
    return it == dictionary_.end() ? nullptr : it->second.multiArrayValue();
}

}  // namespace coreml
